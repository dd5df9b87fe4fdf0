# My Presets, preset loads and actions, file import, dialogs and the hosted file picker.
# The My Presets page without a display; its picture in preset-page/.
orvex_add_test(orvex_preset_page_tests
  SOURCES ${PROJECT_SOURCE_DIR}/app/library/tests/preset_page_test.cpp
  LIBS orvex_plugin_core)
# Preset loads and the actions of My Presets over a real processor and preset library.
orvex_add_test(orvex_editor_presets_tests SOURCES editor_presets_test.cpp LIBS orvex_plugin_core)
# The hosted file picker on real folders.
orvex_add_test(orvex_hosted_picker_tests SOURCES hosted_picker_test.cpp LIBS orvex_plugin_core)
