# Unity builds of the libraries whose sources share heavy headers (Eigen, nlohmann::json,
# the JUCE modules): each such source spent most of its compile time parsing (or loading
# the precompiled header) and instantiating the same templates as its neighbours. A library that calls orvex_unity_library() compiles its
# sources as batches of BATCH files (default: all of them in one). Sources with compile
# options of their own (the model kernels with their instruction sets and -O3) are left
# out and compile on their own. The sources of such a library share a translation
# unit, so file-local helpers need distinct names across the library.
# Configure with -DORVEX_UNITY_LIBRARIES=OFF to compile each file on its own; both ways
# must build. Test programs are batched by orvex_batch_test_programs() (OrvexTesting.cmake),
# which skips targets already batched (property ORVEX_UNITY_BATCHED).
#
# The batches are written by orvex_unity_batches() rather than CMake's UNITY_BUILD, whose
# batch files include each source by its absolute path: those differ between clones in
# other folders, so the compiler cache missed every batch of a second clone (CI's fresh
# clone among them). Ours include each source by its path relative to the batch file,
# which is the same in every clone that keeps its build tree at the same place inside it.
include_guard(GLOBAL)

option(ORVEX_UNITY_LIBRARIES "Compile the libraries that share heavy headers in unity batches" ON)

# Replaces the C++ sources of TARGET that can share a translation unit by batch files of
# BATCH sources each (0: one batch of all). Runs when the directory that defined TARGET
# has been read, so sources added later in that directory are batched too.
function(orvex_unity_batches target batch)
  cmake_language(EVAL CODE "
    cmake_language(DEFER DIRECTORY \"${CMAKE_CURRENT_SOURCE_DIR}\"
      CALL _orvex_write_unity_batches \"${target}\" \"${batch}\")")
endfunction()

function(_orvex_write_unity_batches target batch)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(unity_dir "${binary_dir}/CMakeFiles/${target}.dir/Unity")
  set(kept)
  set(batched)
  foreach(source IN LISTS sources)
    set(eligible FALSE)
    if(source MATCHES "\\.(cpp|cc|cxx)$" AND NOT source MATCHES "^\\$<")
      set(eligible TRUE)
      foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                       SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY GENERATED)
        get_source_file_property(value "${source}" DIRECTORY "${source_dir}" ${property})
        if(value AND NOT value STREQUAL "NOTFOUND")
          set(eligible FALSE)
        endif()
      endforeach()
      get_source_file_property(language "${source}" DIRECTORY "${source_dir}" LANGUAGE)
      if(language AND NOT language STREQUAL "NOTFOUND" AND NOT language STREQUAL "CXX")
        set(eligible FALSE)
      endif()
    endif()
    if(eligible)
      list(APPEND batched "${source}")
    else()
      list(APPEND kept "${source}")
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  if(batch LESS_EQUAL 0)
    set(batch ${count})
  endif()
  set(index 0)
  set(number 0)
  set(content "")
  set(batch_files)
  foreach(source IN LISTS batched)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE
               OUTPUT_VARIABLE absolute)
    file(RELATIVE_PATH relative "${unity_dir}" "${absolute}")
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR index "${index} + 1")
    if(index EQUAL batch)
      set(file "${unity_dir}/unity_${number}_cxx.cxx")
      file(CONFIGURE OUTPUT "${file}" CONTENT "/* generated: a unity batch */\n${content}" @ONLY)
      list(APPEND batch_files "${file}")
      math(EXPR number "${number} + 1")
      set(index 0)
      set(content "")
    endif()
  endforeach()
  if(NOT content STREQUAL "")
    set(file "${unity_dir}/unity_${number}_cxx.cxx")
    file(CONFIGURE OUTPUT "${file}" CONTENT "/* generated: a unity batch */\n${content}" @ONLY)
    list(APPEND batch_files "${file}")
  endif()
  # The batched sources compile only through their batch.
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batch_files})
  # GCC takes each source a batch includes for a header, and warns where a type of it uses
  # a type of an anonymous namespace (a test's fixture): in the one translation unit of the
  # batch both have the linkage they had.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
  set_property(TARGET ${target} PROPERTY ORVEX_UNITY_BATCHED TRUE)
endfunction()

function(orvex_unity_library target)
  cmake_parse_arguments(U "" "BATCH" "" ${ARGN})
  if(NOT ORVEX_UNITY_LIBRARIES)
    return()
  endif()
  if(NOT DEFINED U_BATCH)
    set(U_BATCH 0)
  endif()
  orvex_unity_batches(${target} ${U_BATCH})
endfunction()
