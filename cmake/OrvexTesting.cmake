# Helpers every component uses to declare its tests, benchmarks and fuzz targets.
#
#   orvex_add_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [ARGS ...])
#       A GoogleTest executable registered with CTest (one CTest entry per executable;
#       shown as skipped when it passes with tests skipped). The label "realtime" marks
#       suites that check against real render windows and audio clocks: scripts/test.sh
#       reruns a failure of those once in the main tree, and no other test.
#       Cross builds run it through CMAKE_CROSSCOMPILING_EMULATOR automatically.
#   orvex_test_group(NAME)
#       The folder's suites registered after it (by orvex_add_test, or by other helpers
#       through orvex_test_program) build as one program for each set of trees that run
#       them: NAME, NAME_sanitized and NAME_both (see orvex_test_group below); each is
#       still its own CTest entry, running only its own tests. Sub-folders are not affected.
#   orvex_add_benchmark(NAME SOURCES ... [LIBS ...])
#       A Google Benchmark (or plain) program; built, never run by CTest.
#   orvex_add_fuzzer(NAME SOURCES ... [LIBS ...] [SECONDS n] [CORPUS dir])
#       A libFuzzer target; only built in the clang fuzz tree (ORVEX_FUZZ=ON), where
#       CTest runs it for a bounded time (label "fuzz").

include_guard(GLOBAL)
include(OrvexTargets)
include(OrvexUnity)

# Test programs' own sources compile unoptimised, in the cross trees too (whose programs run
# under an emulator: their suites took 7 % longer than at -O1, their test code a quarter
# less to compile): the code under test comes from the libraries, built as the product is,
# while optimising the test bodies and the GoogleTest templates they expand costs most of
# their compile time. Nor do they carry debug information there
# (-g0, a tenth of their compile time): a failed expectation names its file and line
# itself, and a crash's backtrace still names the test's functions and the library lines
# under them. Precompiled test headers are built with the same options.
set(ORVEX_TEST_COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo,Release>:-O0>" "$<$<CONFIG:RelWithDebInfo,Release>:-g0>")
# In the sanitizer trees they compile unoptimised: the sanitizers instrument them either
# way, and optimising instrumented test code cost about half of those trees' compile time.
# Nor do the fuzzers gain from coverage of test code, nor the undefined-behaviour checks
# from the tests' own code (a third of its compile time): they are for the code under test,
# which keeps them; the address and thread sanitizers still instrument the tests, whose
# memory the code under test shares.
if(ORVEX_SANITIZE)
  set(ORVEX_TEST_COMPILE_OPTIONS -O0 -g0)
  if(ORVEX_FUZZ)
    list(APPEND ORVEX_TEST_COMPILE_OPTIONS -fno-sanitize=fuzzer-no-link)
  endif()
  if(ORVEX_SANITIZE MATCHES "undefined")
    list(APPEND ORVEX_TEST_COMPILE_OPTIONS -fno-sanitize=undefined)
  endif()
endif()

# The address sanitizer tree builds and runs the tests labelled "asan" (and the fuzz
# targets): every test outside the desktop application, and the application's tests in
# folders that set ORVEX_ASAN_TESTS (the real-time bridge and the document model). The
# application's other suites drive its pages, network clients and files through real
# windows, servers and folders; the fuzz targets take their parsers under the sanitizers.

# Unity builds of test programs: every program of the tree that links GoogleTest, however
# it is registered (orvex_add_test, add_executable with add_test, a suite's own helper),
# compiles its sources as unity batches of ORVEX_UNITY_TESTS_BATCH_SIZE files, so the
# headers and GoogleTest templates they share are parsed and instantiated once per batch
# rather than once per file. orvex_batch_test_programs() writes the batches once every
# component has been configured (a deferred call at the end of the top-level directory), so
# no suite has to ask for them. The sources of one program therefore share a translation
# unit: helpers in anonymous namespaces need names distinct across the program's files (or
# one support header of the suite). A program opts out with the target property
# ORVEX_NO_UNITY. Configure with -DORVEX_UNITY_TESTS=OFF to compile each file on its own;
# both ways must build.
option(ORVEX_UNITY_TESTS "Compile each test program's sources in unity batches" ON)
set(ORVEX_UNITY_TESTS_BATCH_SIZE 8 CACHE STRING "Sources per unity batch of a test program")

function(orvex_batch_test_programs)
  if(NOT ORVEX_UNITY_TESTS)
    return()
  endif()
  orvex_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(opt_out ${t} ORVEX_NO_UNITY)
    get_target_property(batched ${t} ORVEX_UNITY_BATCHED)
    if(NOT type STREQUAL "EXECUTABLE" OR opt_out OR batched)
      continue()
    endif()
    orvex_target_links(${t} GTest::gtest uses_gtest)
    if(uses_gtest)
      _orvex_write_unity_batches(${t} ${ORVEX_UNITY_TESTS_BATCH_SIZE})
    endif()
  endforeach()
endfunction()

# Programs and libraries that only tests build and run (the app driver, screenshot
# applications, test servers, fakes and generators, the test build of the plug-in) compile
# as the test programs do: what they exercise is in the product's libraries, built as the
# product is. orvex_test_support(TARGET...) marks them; once every component is configured,
# orvex_apply_test_support() gives them the test programs' options (a program that links the
# JUCE modules then shares the test programs' precompiled header). A library that links the
# JUCE modules keeps the product's options, with which it shares the libraries' header.
function(orvex_test_support)
  foreach(t IN LISTS ARGN)
    set_property(TARGET ${t} PROPERTY ORVEX_TEST_SUPPORT TRUE)
  endforeach()
endfunction()

function(orvex_apply_test_support)
  orvex_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(support ${t} ORVEX_TEST_SUPPORT)
    if(NOT support)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    set(uses_juce FALSE)
    if(TARGET orvex_juce)
      orvex_target_links(${t} orvex_juce uses_juce)
    endif()
    get_target_property(juce_plugin ${t} JUCE_PLUGIN_NAME)
    get_target_property(juce_kind ${t} JUCE_TARGET_KIND_STRING)
    if(uses_juce AND NOT type STREQUAL "EXECUTABLE" AND NOT juce_plugin AND NOT juce_kind)
      continue()
    endif()
    target_compile_options(${t} PRIVATE ${ORVEX_TEST_COMPILE_OPTIONS})
    if(type STREQUAL "EXECUTABLE" AND uses_juce AND NOT juce_kind)
      # shares the test programs' header (see _orvex_use_juce_pch)
      set_property(TARGET ${t} PROPERTY ORVEX_KIND test)
    endif()
  endforeach()
endfunction()

# A program that passes with some of its tests skipped (GTEST_SKIP) is reported by CTest as
# skipped, not passed: skip_report.cpp prints the marker that every test's
# SKIP_REGULAR_EXPRESSION matches only then, so a failing run still fails. The listener
# comes with GoogleTest's main, so every program that links GTest::gtest_main has it, and
# every test of the tree (add_test below) takes the expression, whatever registers it:
# wrapper scripts, filters and virtual displays included. It compiles once (an object
# library) and its object is linked into each program.
add_library(orvex_skip_report OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/testing/skip_report.cpp)
target_link_libraries(orvex_skip_report PRIVATE GTest::gtest)
target_compile_options(orvex_skip_report PRIVATE ${ORVEX_TEST_COMPILE_OPTIONS})
set(_orvex_skip_report_object $<TARGET_OBJECTS:orvex_skip_report>)
if(TARGET gtest_main)
  target_sources(gtest_main INTERFACE ${_orvex_skip_report_object})
elseif(TARGET GTest::gtest_main)
  set_property(TARGET GTest::gtest_main APPEND PROPERTY INTERFACE_SOURCES ${_orvex_skip_report_object})
endif()

get_property(_orvex_add_test_wrapped GLOBAL PROPERTY ORVEX_ADD_TEST_WRAPPED)
if(NOT _orvex_add_test_wrapped)
  set_property(GLOBAL PROPERTY ORVEX_ADD_TEST_WRAPPED TRUE)
  function(add_test)
    _add_test(${ARGV})
    if(ARGV0 STREQUAL "NAME")
      set_tests_properties(${ARGV1} PROPERTIES SKIP_REGULAR_EXPRESSION "ORVEX-TESTS-SKIPPED")
    endif()
  endfunction()
endif()

# A GoogleTest program with a main of its own that does not link GTest::gtest_main takes the
# listener with orvex_report_skips(program).
function(orvex_report_skips target)
  target_sources(${target} PRIVATE ${_orvex_skip_report_object})
endfunction()

function(orvex_add_test name)
  cmake_parse_arguments(T "" "WORKING_DIRECTORY;TIMEOUT" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${ORVEX_TEST_COMPILE_OPTIONS})
  set_property(TARGET ${name} PROPERTY ORVEX_KIND test)
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(labels unit ${T_LABELS})
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/app/" in_app)
  if(NOT in_app EQUAL 0 OR ORVEX_ASAN_TESTS)
    list(APPEND labels asan)
  endif()
  # A suite of a group runs the program its group's merge chooses (its own, or the group's).
  orvex_test_program(${name} command)
  add_test(NAME ${name} COMMAND ${command} ${T_ARGS} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  if(ORVEX_TARGET_NAME)
    list(APPEND labels cross ${ORVEX_TARGET_NAME})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  if(T_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# The program that the test TEST (default: NAME) of suite NAME runs, for its add_test: where
# the folder's suites form a group, the group's program once the suite joins it (as a target
# file path; out of a group, NAME itself). Suites registered by other helpers than
# orvex_add_test join the folder's group through it.
function(orvex_test_program name out)
  cmake_parse_arguments(P "" "TEST" "" ${ARGN})
  if(NOT P_TEST)
    set(P_TEST ${name})
  endif()
  get_property(group DIRECTORY PROPERTY ORVEX_TEST_GROUP)
  if(NOT group OR CMAKE_CROSSCOMPILING)
    set(${out} ${name} PARENT_SCOPE)
    return()
  endif()
  get_property(members DIRECTORY PROPERTY ORVEX_TEST_GROUP_MEMBERS)
  if(NOT name IN_LIST members)
    set_property(TARGET ${name} PROPERTY ORVEX_TEST_PROGRAM ${name})
    set_property(DIRECTORY APPEND PROPERTY ORVEX_TEST_GROUP_MEMBERS ${name})
  endif()
  set_property(TARGET ${name} APPEND PROPERTY ORVEX_TEST_GROUP_TESTS ${P_TEST})
  set(${out} "$<TARGET_FILE:$<TARGET_PROPERTY:${name},ORVEX_TEST_PROGRAM>>" PARENT_SCOPE)
endfunction()

# The suites of a group (orvex_test_group in their folder), merged at the end of the folder,
# once every setting of theirs is made: one program compiles the sources of them all (a
# source several of them list, once) in unity batches and links once, where each suite
# compiled its batch, with the same headers and templates, and linked a program of its own.
# CTest still runs each suite on its own: the program with the suite's sources in
# ORVEX_TEST_SOURCES runs only the tests registered in them (cmake/testing/group_main.cpp).
# A suite stays a program of its own when its sources run code of theirs for the whole
# program (a global test environment, a main of their own or JUCE's application macro that
# defines one, code run at start-up), which in the merged program would run for every
# suite, or when it defines a macro that another suite of the group defines otherwise. The
# program takes every suite's definitions, options and include folders (so a suite's code
# must not ask whether another's macro is defined), and the group's sources share unity
# batches: helpers in anonymous namespaces need names distinct across the folder.
function(orvex_test_group group)
  get_property(current DIRECTORY PROPERTY ORVEX_TEST_GROUP)
  if(current)
    message(FATAL_ERROR "This folder's suites already form the group ${current}")
  endif()
  set_property(DIRECTORY PROPERTY ORVEX_TEST_GROUP ${group})
  # (a deferred call's arguments are evaluated when it runs: the name goes in as a literal)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL orvex_merge_test_group [[${group}]])")
endfunction()
add_library(orvex_test_group_main OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/testing/group_main.cpp)
target_link_libraries(orvex_test_group_main PRIVATE GTest::gtest)
target_compile_options(orvex_test_group_main PRIVATE ${ORVEX_TEST_COMPILE_OPTIONS})
set_property(TARGET orvex_test_group_main PROPERTY ORVEX_NO_UNITY TRUE)
# The trees that run a suite: CI's main tree builds what it runs and the sanitizer trees only
# what their tests run (scripts/ci_plan.py), so a group program holds suites run by the same
# trees: "main" (not labelled asan), "sanitized" (labelled asan and run by the sanitizer
# tree only) and "both" (labelled asan, and real-time or run with the cross sub-builds'
# programs, which the main tree runs too). A suite the thread sanitizer tree runs keeps a
# program of its own (no partition): that tree builds nothing else.
function(_orvex_group_partition member out)
  get_target_property(tests ${member} ORVEX_TEST_GROUP_TESTS)
  set(all)
  foreach(t IN LISTS tests)
    get_test_property(${t} LABELS labels)
    if(labels)
      list(APPEND all ${labels})
    endif()
  endforeach()
  if(tsan IN_LIST all)
    set(partition "")
  elseif(NOT asan IN_LIST all)
    set(partition main)
  elseif(realtime IN_LIST all OR cross IN_LIST all OR cross-programs IN_LIST all)
    set(partition both)
  else()
    set(partition sanitized)
  endif()
  set(${out} "${partition}" PARENT_SCOPE)
endfunction()

# What each group program holds, for scripts/ci_plan.py: a line "PROGRAM SUITE..." each.
set(ORVEX_TEST_GROUPS_FILE ${CMAKE_BINARY_DIR}/orvex-test-groups.txt)
file(WRITE ${ORVEX_TEST_GROUPS_FILE} "")

function(orvex_merge_test_group group)
  get_property(all_members DIRECTORY PROPERTY ORVEX_TEST_GROUP_MEMBERS)
  set(by_main)
  set(by_sanitized)
  set(by_both)
  foreach(m IN LISTS all_members)
    _orvex_group_partition(${m} partition)
    if(partition)
      list(APPEND by_${partition} ${m})
    endif()
  endforeach()
  _orvex_merge_test_programs(${group} "${by_main}")
  _orvex_merge_test_programs(${group}_sanitized "${by_sanitized}")
  _orvex_merge_test_programs(${group}_both "${by_both}")
endfunction()

function(_orvex_merge_test_programs group members)
  set(joined)
  set(sources)
  set(libraries)
  set(dependencies)
  set(definitions)
  foreach(m IN LISTS members)
    get_target_property(own ${m} SOURCES)
    set(alone FALSE)
    set(paths)
    foreach(s IN LISTS own)
      if(s MATCHES "^\\$<")
        set(alone TRUE)
        break()
      endif()
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
      list(APPEND paths ${path})
      if(path MATCHES "/app/shell/tests/failure_logs\\.cpp$")
        continue()
      endif()
      file(STRINGS "${path}" whole_program
           REGEX "AddGlobalTestEnvironment|(^|[ *])main\\(|^}\\(\\);|START_JUCE_APPLICATION")
      if(whole_program)
        set(alone TRUE)
      endif()
    endforeach()
    # Nor does a suite that links a library marked ORVEX_WHOLE_PROGRAM (one that replaces
    # operator new and delete, or the like, for all the code of the program it is in).
    get_target_property(libs ${m} LINK_LIBRARIES)
    foreach(l IN LISTS libs)
      if(TARGET ${l})
        get_target_property(whole ${l} ORVEX_WHOLE_PROGRAM)
        if(whole)
          set(alone TRUE)
        endif()
      endif()
    endforeach()
    # Definitions join unless one names a macro another defines otherwise.
    get_target_property(defs ${m} COMPILE_DEFINITIONS)
    if(NOT defs)
      set(defs)
    endif()
    foreach(d IN LISTS defs)
      string(REGEX REPLACE "=.*" "" macro "${d}")
      if(DEFINED _orvex_group_def_${macro} AND NOT "${_orvex_group_def_${macro}}" STREQUAL "${d}")
        set(alone TRUE)
      endif()
    endforeach()
    if(alone)
      continue()
    endif()
    foreach(d IN LISTS defs)
      string(REGEX REPLACE "=.*" "" macro "${d}")
      set(_orvex_group_def_${macro} "${d}")
    endforeach()
    list(APPEND definitions ${defs})
    list(APPEND joined ${m})
    list(APPEND sources ${paths})
    foreach(p INCLUDE_DIRECTORIES COMPILE_OPTIONS LINK_OPTIONS)
      get_target_property(v ${m} ${p})
      if(v)
        list(APPEND settings_${p} ${v})
      endif()
    endforeach()
    get_target_property(libs ${m} LINK_LIBRARIES)
    list(APPEND libraries ${libs})
    get_target_property(deps ${m} MANUALLY_ADDED_DEPENDENCIES)
    if(deps)
      list(APPEND dependencies ${deps})
    endif()
    set(relative)
    foreach(path IN LISTS paths)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${path}" NORMALIZE in_source)
      if(in_source)
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${CMAKE_SOURCE_DIR})
      endif()
      list(APPEND relative ${path})
    endforeach()
    string(REPLACE ";" ":" relative "${relative}")
    set_property(TARGET ${m} PROPERTY ORVEX_TEST_SOURCES "${relative}")
  endforeach()
  list(LENGTH joined count)
  if(count LESS 2)
    return()
  endif()
  list(REMOVE_DUPLICATES sources)
  list(REMOVE_DUPLICATES libraries)
  list(REMOVE_ITEM libraries GTest::gtest_main gtest_main)
  add_executable(${group} ${sources} $<TARGET_OBJECTS:orvex_test_group_main>)
  if(definitions)
    list(REMOVE_DUPLICATES definitions)
    set_property(TARGET ${group} PROPERTY COMPILE_DEFINITIONS "${definitions}")
  endif()
  foreach(p INCLUDE_DIRECTORIES COMPILE_OPTIONS LINK_OPTIONS)
    if(settings_${p})
      list(REMOVE_DUPLICATES settings_${p})
      set_property(TARGET ${group} PROPERTY ${p} "${settings_${p}}")
    endif()
  endforeach()
  target_link_libraries(${group} PRIVATE ${libraries})
  orvex_report_skips(${group})
  set_property(TARGET ${group} PROPERTY ORVEX_KIND test)
  if(dependencies)
    list(REMOVE_DUPLICATES dependencies)
    add_dependencies(${group} ${dependencies})
  endif()
  string(REPLACE ";" " " line "${group};${joined}")
  file(APPEND ${ORVEX_TEST_GROUPS_FILE} "${line}\n")
  foreach(m IN LISTS joined)
    set_property(TARGET ${m} PROPERTY EXCLUDE_FROM_ALL TRUE)
    set_property(TARGET ${m} PROPERTY ORVEX_TEST_PROGRAM ${group})
    get_target_property(relative ${m} ORVEX_TEST_SOURCES)
    get_target_property(tests ${m} ORVEX_TEST_GROUP_TESTS)
    foreach(t IN LISTS tests)
      set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "ORVEX_TEST_SOURCES=${relative}")
    endforeach()
  endforeach()
endfunction()

# A suite whose cases run programs of the armhf or aarch64 sub-builds. A tree without those
# sub-builds (the sanitizer trees) cannot run them: there the suite is not labelled "asan",
# or, with CASES (a GoogleTest filter of the cases that need them), runs without those
# cases. So a skip in a sanitizer tree's report is a skip of something it could run.
# In a tree with the sub-builds the suite is labelled "cross-programs": CI's main tree runs
# it whole, where it leaves the suites the sanitizer tree runs in full to that tree
# (scripts/ci_plan.py).
function(orvex_cross_programs_test name)
  cmake_parse_arguments(C "" "CASES" "" ${ARGN})
  if(CMAKE_CROSSCOMPILING OR NOT TEST ${name})
    return()
  endif()
  if(ORVEX_CROSS)
    set_property(TEST ${name} APPEND PROPERTY LABELS cross-programs)
    return()
  endif()
  if(C_CASES)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${C_CASES}")
  else()
    get_test_property(${name} LABELS labels)
    list(REMOVE_ITEM labels asan)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
endfunction()

function(orvex_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ORVEX_BENCHMARKS OR ORVEX_FUZZ)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS})
  if(TARGET benchmark::benchmark)
    target_link_libraries(${name} PRIVATE benchmark::benchmark)
  endif()
endfunction()

function(orvex_add_fuzzer name)
  cmake_parse_arguments(F "" "SECONDS;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT ORVEX_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS ${ORVEX_FUZZ_SECONDS})
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  # The tree compiles everything with -fsanitize=fuzzer-no-link, the same coverage a fuzz
  # target's own sources need; only the link adds libFuzzer's main.
  set_property(TARGET ${name} PROPERTY ORVEX_KIND fuzz)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus_args)
  if(F_CORPUS)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    file(MAKE_DIRECTORY ${work})
    set(corpus_args ${work} ${F_CORPUS})
  endif()
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -timeout=10 ${corpus_args})
  set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 600)
endfunction()
