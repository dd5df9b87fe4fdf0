# Warnings as errors in the project's own code. With ORVEX_WARNINGS_AS_ERRORS on (CI's trees:
# scripts/test.sh turns it on, and the cross sub-builds take it from the tree that drives
# them), every target of this source tree compiles with the compiler's -Werror
# (COMPILE_WARNING_AS_ERROR), but for what compiles the code of others: the JUCE modules
# library, the wrappers JUCE's own CMake functions make for each plug-in format, JUCE's
# plug-in helper source in a plug-in's shared code target, and GoogleTest where a cross tree
# builds it from Debian's sources (outside this tree). JUCE's headers are system headers to
# their users (app/juce), as Debian's own are, so a warning inside them never counts.
# `cmake --build` still takes --compile-no-warning-as-error for a local build.
include_guard(GLOBAL)
include(OrvexTargets)

option(ORVEX_WARNINGS_AS_ERRORS "Treat a warning in the project's own sources as an error" OFF)

# Runs once every component has been configured (a deferred call of the top-level directory).
function(orvex_apply_warnings_as_errors)
  if(NOT ORVEX_WARNINGS_AS_ERRORS)
    return()
  endif()
  set(juce_helper)
  if(TARGET juce::juce_audio_plugin_client_utils)
    get_target_property(juce_helper juce::juce_audio_plugin_client_utils INTERFACE_SOURCES)
  endif()
  orvex_collect_compiled_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(source_dir ${t} SOURCE_DIR)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${source_dir}" NORMALIZE ours)
    get_target_property(juce_wrapper ${t} JUCE_TARGET_KIND_STRING)
    if(NOT ours OR juce_wrapper OR t STREQUAL "orvex_juce")
      continue()
    endif()
    set_property(TARGET ${t} PROPERTY COMPILE_WARNING_AS_ERROR ON)
    get_target_property(links ${t} LINK_LIBRARIES)
    if(juce_helper AND "juce::juce_audio_plugin_client_utils" IN_LIST links)
      set_property(SOURCE ${juce_helper} TARGET_DIRECTORY ${t} APPEND PROPERTY COMPILE_OPTIONS -Wno-error)
    endif()
  endforeach()
endfunction()
