# Seeds of deeply nested model documents for the fuzz targets that read `.nam` text. They are
# written into the build tree at configure time (each is a few hundred kilobytes) beside a
# copy of a committed seed folder.
#
#   nam_deep_seeds(OUT_DIR SOURCE_DIR)
#       OUT_DIR receives the files of SOURCE_DIR and:
#       deep_config.nam     a linear model whose "config" holds 60000 nested objects
#       deep_metadata.nam   a linear model whose "metadata" holds 100000 nested arrays
#       deep_wavenet.nam    a WaveNet document whose "metadata" holds 100000 nested arrays
#       containers.nam      1000 slimmable containers inside one another
function(nam_deep_seeds out_dir source_dir)
  file(MAKE_DIRECTORY ${out_dir})
  file(GLOB seeds ${source_dir}/*)
  if(seeds)
    file(COPY ${seeds} DESTINATION ${out_dir})
  endif()
  set(linear_head "{\"version\":\"0.5.4\",\"architecture\":\"Linear\",\"sample_rate\":48000,")
  set(linear_config "\"config\":{\"receptive_field\":1,\"bias\":false},\"weights\":[0.5]")
  string(REPEAT "{\"a\":" 60000 open)
  string(REPEAT "}" 60000 close)
  file(WRITE ${out_dir}/deep_config.nam "${linear_head}\"config\":${open}1${close},\"weights\":[0.5]}")
  string(REPEAT "[" 100000 open)
  string(REPEAT "]" 100000 close)
  file(WRITE ${out_dir}/deep_metadata.nam "${linear_head}${linear_config},\"metadata\":${open}${close}}")
  file(WRITE ${out_dir}/deep_wavenet.nam
       "{\"version\":\"0.5.4\",\"architecture\":\"WaveNet\",\"sample_rate\":48000,\"config\":{\"layers\":[{\"input_size\":1,\"condition_size\":1,\"head_size\":1,\"channels\":3,\"kernel_size\":6}],\"head_scale\":0.5},\"weights\":[0.5],\"metadata\":${open}${close}}")
  string(REPEAT "{\"version\":\"0.5.4\",\"architecture\":\"SlimmableContainer\",\"config\":{\"submodels\":[{\"max_value\":1,\"model\":" 1000 open)
  string(REPEAT "}]},\"weights\":[]}" 1000 close)
  file(WRITE ${out_dir}/containers.nam "${open}${linear_head}${linear_config}}${close}")
endfunction()
