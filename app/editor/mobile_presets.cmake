# The mobile preset exchange: the file's reader and writer, the restore of exact effects
# and models, and the transfer folder; the standalone application's effects service runs
# its handlers, and the editor's imports and exports call it.
add_library(orvex_mobile_presets STATIC ${PROJECT_SOURCE_DIR}/app/editor/mobile_preset_files.cpp)
target_include_directories(orvex_mobile_presets PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/engine)
target_link_libraries(orvex_mobile_presets
  PUBLIC orvex_companion_codec orvex_library orvex_backend_account orvex_juce
  PRIVATE orvex_backend_downloads orvex_account_inventory orvex_model_library orvex_tone3000_backend)
target_compile_features(orvex_mobile_presets PUBLIC cxx_std_20)
