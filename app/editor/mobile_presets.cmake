# The mobile preset exchange: the file's reader and writer, the restore of exact effects
# and models, and the transfer folder; the standalone application's effects service runs
# its handlers, and the editor's imports and exports call it.
add_library(orvex_mobile_presets STATIC ${PROJECT_SOURCE_DIR}/app/editor/mobile_preset_files.cpp)
target_include_directories(orvex_mobile_presets PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/engine)
target_link_libraries(orvex_mobile_presets
  PUBLIC orvex_companion_codec orvex_library orvex_backend_account orvex_juce
  PRIVATE orvex_backend_downloads orvex_account_inventory orvex_model_library orvex_tone3000_backend)
target_compile_features(orvex_mobile_presets PUBLIC cxx_std_20)

# A test program on the mobile preset tests' fixtures (app/editor/tests/mobile/mobile_cloud.hpp):
# the TLS cloud stand-in, the customer account on the keyring, the tree's armhf effect and
# the model worker's test documents. Run it under with_keyring.sh.
function(orvex_mobile_fixture_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE
    orvex_mobile_presets orvex_model_library orvex_backend_test_server orvex_backend_credentials
    orvex_app_model_testing orvex_nam_effect GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/app/editor/tests/mobile ${PROJECT_SOURCE_DIR}/app/library/tests
    ${PROJECT_SOURCE_DIR}/model_worker ${PROJECT_SOURCE_DIR}/model_worker/tests ${PROJECT_SOURCE_DIR}/model_worker/effect)
  target_compile_options(${name} PRIVATE ${ORVEX_TEST_COMPILE_OPTIONS})
  target_compile_definitions(${name} PRIVATE
    "ORVEX_LIBRARY_TEST_GAIN_EFFECT=\"${ORVEX_ARMHF_GAIN_EFFECT}\"")
  if(TARGET cross-armhf)
    add_dependencies(${name} cross-armhf)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized -Wno-missing-field-initializers)
  endif()
endfunction()
