# Precompiled JUCE (and GoogleTest) headers for every target that links the JUCE modules,
# and with GCC precompiled GoogleTest and standard headers for the other test programs.
#
# Parsing the JUCE module headers costs most of the compile time of each of our
# translation units that include them. With ORVEX_PCH on (the default), the targets that
# link orvex_juce, directly or through other libraries, share a precompiled header per
# group of targets whose compile flags the compilers accept for one header (REUSE_FROM):
#   orvex_pch_juce       libraries and programs, libFuzzer targets included. Programs
#                        compile with -fPIC like the libraries (appended after CMake's
#                        -fPIE; the last one counts): both compilers refuse a header made
#                        with the other setting.
#   orvex_pch_juce_test  programs that link GoogleTest (their header adds <gtest/gtest.h>)
#                        with the test programs' own options (ORVEX_TEST_COMPILE_OPTIONS).
# Targets that link orvex_plugin_core share them too: its definition
# (JUCE_VST3_CAN_REPLACE_VST2) is read only by JUCE's plug-in client module, which no
# header here includes. GCC refuses a header when a macro
# defined on the command line but not for the header appears in it, and its users turn that
# into an error (-Werror=invalid-pch), so a JUCE update that starts reading them fails the
# GCC build rather than silently differing; Clang takes extra definitions without checking.
# Each group's header is built by a small object library of its own, so no target waits
# for another's link.
#
# The groups are assigned once every component has been configured (a deferred call at the
# end of the top-level directory), so no component's CMakeLists has to name them. A target
# opts out with the target property ORVEX_NO_PCH. Targets made by JUCE's own CMake
# functions (plug-in wrappers, applications) are left alone.
#
# The code must compile without the precompiled header too (configure with -DORVEX_PCH=OFF):
# each file includes what it uses.
#
# With ccache, precompiled headers need the sloppiness pch_defines,time_macros (and
# include_file_mtime,include_file_ctime for freshly written headers): scripts/test.sh sets it.

include_guard(GLOBAL)
include(OrvexTargets)

option(ORVEX_PCH "Precompile the JUCE and GoogleTest headers of the targets that use them" ON)

set(ORVEX_PCH_JUCE_HEADERS
  <juce_core/juce_core.h>
  <juce_events/juce_events.h>
  <juce_data_structures/juce_data_structures.h>
  <juce_cryptography/juce_cryptography.h>
  <juce_graphics/juce_graphics.h>
  <juce_gui_basics/juce_gui_basics.h>
  <juce_audio_basics/juce_audio_basics.h>
  <juce_audio_devices/juce_audio_devices.h>
  <juce_audio_formats/juce_audio_formats.h>
  <juce_audio_processors/juce_audio_processors.h>
  <juce_audio_utils/juce_audio_utils.h>)
set(ORVEX_PCH_TEST_HEADERS <gtest/gtest.h>)
set(ORVEX_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <string> <string_view> <thread> <vector>)

# Whether -pthread reaches the compilations of target ${t} (own = its own options and
# what it links; otherwise what it passes on to its users). GCC ignores a precompiled
# header made without it and Clang refuses one, so such targets compile without one.
function(_orvex_pch_pthread t own out)
  set(memo _ORVEX_PCH_PTHREAD)
  _orvex_target_memo("${t}_${own}" memo)
  set(result FALSE)
  if(own)
    get_target_property(options ${t} COMPILE_OPTIONS)
    get_target_property(deps ${t} LINK_LIBRARIES)
  else()
    get_target_property(options ${t} INTERFACE_COMPILE_OPTIONS)
    get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
  endif()
  if(options MATCHES "(^|;)-pthread(;|$)")
    set(result TRUE)
  elseif(deps)
    foreach(dep IN LISTS deps)
      # pkg-config's imported targets are seen only in their own folder: read its cache.
      if(NOT TARGET ${dep} AND dep MATCHES "^PkgConfig::(.+)$")
        if("$CACHE{${CMAKE_MATCH_1}_CFLAGS}" MATCHES "(^|;)-pthread(;|$)")
          set(result TRUE)
          break()
        endif()
      endif()
      # Link-only dependencies ($<LINK_ONLY:...>) and others give no compile options.
      if(dep MATCHES "^\\$<" OR NOT TARGET ${dep})
        continue()
      endif()
      _orvex_pch_pthread(${dep} FALSE dep_pthread)
      if(dep_pthread)
        set(result TRUE)
        break()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY ${memo} ${result})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# ccache caches Clang's precompiled headers only when they hold no timestamp.
function(_orvex_pch_clang_options t)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${t} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  endif()
endfunction()

# An empty object library that will build the precompiled header of one group.
function(_orvex_pch_new_host host)
  set(source ${CMAKE_BINARY_DIR}/pch/orvex_pch_host.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Builds the precompiled header of its group of targets.\n")
  endif()
  add_library(${host} OBJECT EXCLUDE_FROM_ALL ${source})
endfunction()

# The object library that builds the precompiled JUCE header of one kind of target
# (lib or test).
function(_orvex_pch_host kind out)
  set(host orvex_pch_juce)
  if(NOT kind STREQUAL "lib")
    set(host orvex_pch_juce_${kind})
  endif()
  if(NOT TARGET ${host})
    _orvex_pch_new_host(${host})
    target_link_libraries(${host} PRIVATE orvex_juce)
    set(headers ${ORVEX_PCH_JUCE_HEADERS})
    set_property(TARGET ${host} PROPERTY POSITION_INDEPENDENT_CODE ON)
    if(kind STREQUAL "test")
      # Test programs keep -fPIE: their group holds programs only.
      set_property(TARGET ${host} PROPERTY POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${host} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
      target_link_libraries(${host} PRIVATE GTest::gtest)
      target_compile_options(${host} PRIVATE ${ORVEX_TEST_COMPILE_OPTIONS})
      list(APPEND headers ${ORVEX_PCH_TEST_HEADERS})
    endif()
    # C++ sources only; inside the expression each ">" must be spelled $<ANGLE-R>.
    string(REPLACE ">" "$<ANGLE-R>" headers "${headers}")
    target_precompile_headers(${host} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${headers}>")
    _orvex_pch_clang_options(${host})
  endif()
  set(${out} ${host} PARENT_SCOPE)
endfunction()

# Target ${t} of kind ${kind} compiles with the precompiled JUCE header of its group.
function(_orvex_use_juce_pch t kind)
  if(kind STREQUAL "fuzz")
    set(kind lib)
  endif()
  _orvex_pch_host(${kind} host)
  if(kind STREQUAL "test")
    # A precompiled header is used only with the options it was made with: the test
    # programs' one was made with GoogleTest's definitions too, which a program that shares
    # it without linking GoogleTest (a JUCE-using test support program) takes here.
    target_compile_options(${t} PRIVATE ${ORVEX_TEST_COMPILE_OPTIONS})
    orvex_target_links(${t} GTest::gtest uses_gtest)
    if(NOT uses_gtest)
      target_compile_definitions(${t} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_DEFINITIONS>)
      target_compile_options(${t} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
    endif()
  elseif(kind STREQUAL "lib")
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_compile_options(${t} PRIVATE -fPIC)
    endif()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${t} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-Werror=invalid-pch>")
  endif()
  target_precompile_headers(${t} REUSE_FROM ${host})
  _orvex_pch_clang_options(${t})
endfunction()

# The precompiled GoogleTest and standard headers of test programs that do not use JUCE,
# with or without -pthread. GCC only: it checks a precompiled header against each
# compilation and falls back to the plain headers when the flags or macros do not match
# (a test built with other target flags simply gains nothing), where Clang refuses.
function(_orvex_pch_plain_test_host pthread out)
  set(host orvex_pch_test_plain)
  if(pthread)
    set(host orvex_pch_test_plain_pthread)
  endif()
  if(NOT TARGET ${host})
    _orvex_pch_new_host(${host})
    target_link_libraries(${host} PRIVATE GTest::gtest)
    target_compile_options(${host} PRIVATE ${ORVEX_TEST_COMPILE_OPTIONS})
    if(pthread)
      target_compile_options(${host} PRIVATE -pthread)
    endif()
    set_property(TARGET ${host} PROPERTY POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${host} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    set(headers ${ORVEX_PCH_TEST_HEADERS} ${ORVEX_PCH_STD_HEADERS})
    string(REPLACE ">" "$<ANGLE-R>" headers "${headers}")
    target_precompile_headers(${host} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${headers}>")
  endif()
  set(${out} ${host} PARENT_SCOPE)
endfunction()

# A precompiled header of HEADERS shared by a family of targets whose settings differ only in
# definitions that none of the headers reads (the guest's test effects, one source built once
# per variant): the empty library HOST, given the family's settings by its caller, makes it,
# and orvex_reuse_pch(TARGET HOST) gives it to each member. Nothing with ORVEX_PCH off.
function(orvex_pch_host host)
  cmake_parse_arguments(P "" "" "HEADERS" ${ARGN})
  if(NOT ORVEX_PCH)
    return()
  endif()
  _orvex_pch_new_host(${host})
  target_precompile_headers(${host} PRIVATE ${P_HEADERS})
  _orvex_pch_clang_options(${host})
endfunction()

function(orvex_reuse_pch target host)
  if(TARGET ${host})
    target_precompile_headers(${target} REUSE_FROM ${host})
    _orvex_pch_clang_options(${target})
  endif()
endfunction()

function(_orvex_apply_plain_test_pch t)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  get_target_property(type ${t} TYPE)
  get_target_property(opt_out ${t} ORVEX_NO_PCH)
  get_target_property(sources ${t} SOURCES)
  if(NOT type STREQUAL "EXECUTABLE" OR opt_out OR NOT sources MATCHES "\\.(cpp|cc|cxx)(;|$)")
    return()
  endif()
  orvex_target_links(${t} GTest::gtest uses_gtest)
  if(NOT uses_gtest)
    return()
  endif()
  _orvex_pch_pthread(${t} TRUE uses_pthread)
  _orvex_pch_plain_test_host("${uses_pthread}" host)
  target_compile_options(${t} PRIVATE ${ORVEX_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${t} REUSE_FROM ${host})
endfunction()

function(orvex_apply_pch)
  if(NOT ORVEX_PCH)
    return()
  endif()
  orvex_collect_compiled_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    if(t MATCHES "^orvex_pch_")
      continue()
    endif()
    set(uses_juce FALSE)
    if(TARGET orvex_juce)
      orvex_target_links(${t} orvex_juce uses_juce)
    endif()
    if(NOT uses_juce)
      _orvex_apply_plain_test_pch(${t})
      continue()
    endif()
    get_target_property(opt_out ${t} ORVEX_NO_PCH)
    get_target_property(juce_kind ${t} JUCE_TARGET_KIND_STRING)
    get_target_property(juce_plugin ${t} JUCE_PLUGIN_NAME)
    get_target_property(juce_info ${t} JUCE_INFO_FILE)
    if(t STREQUAL "orvex_juce" OR t MATCHES "^orvex_pch_" OR opt_out OR juce_kind OR juce_plugin OR juce_info)
      continue()
    endif()
    get_target_property(direct ${t} LINK_LIBRARIES)
    if(direct MATCHES "juce::juce_")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    if(NOT sources MATCHES "\\.(cpp|cc|cxx)(;|$)")
      continue()
    endif()
    _orvex_pch_pthread(${t} TRUE uses_pthread)
    if(uses_pthread)
      continue()
    endif()
    get_target_property(kind ${t} ORVEX_KIND)
    if(NOT kind)
      set(kind lib)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE")
        orvex_target_links(${t} GTest::gtest uses_gtest)
        if(uses_gtest)
          set(kind test)
        endif()
      endif()
    endif()
    _orvex_use_juce_pch(${t} ${kind})
  endforeach()
endfunction()
