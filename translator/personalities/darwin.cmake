# The darwin-host personality (plain C11, prefix a32_darwin_): the host bridge device or
# an embedding caller's handler steps a Darwin guest. Target a32_darwin, with the
# personality table of both personalities (it links the iOS one).
add_library(a32_darwin STATIC
  ${CMAKE_CURRENT_LIST_DIR}/darwin_cli.c
  ${CMAKE_CURRENT_LIST_DIR}/darwin_cpu.c
  ${CMAKE_CURRENT_LIST_DIR}/darwin_bridge.c
  ${CMAKE_CURRENT_LIST_DIR}/darwin_run.c
  ${CMAKE_CURRENT_LIST_DIR}/personality_table.c
  # the device calls: POSIX open, ioctl and close on every host we build for
  ${CMAKE_CURRENT_LIST_DIR}/platform/darwin_device_posix.c)
target_include_directories(a32_darwin PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(a32_darwin PRIVATE _GNU_SOURCE)
target_compile_options(a32_darwin PRIVATE -Wall -Wextra -Werror=implicit-fallthrough)
set_target_properties(a32_darwin PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_link_libraries(a32_darwin PUBLIC a32_ios a32_runtime Threads::Threads)

if(BUILD_TESTING)
  set(_darwin_tests ${CMAKE_CURRENT_LIST_DIR}/../tests)
  # The reference host: test support, never shipped.
  add_library(a32_darwin_ref_host STATIC ${_darwin_tests}/darwin_ref_host.cpp)
  target_include_directories(a32_darwin_ref_host PUBLIC ${_darwin_tests})
  target_link_libraries(a32_darwin_ref_host PUBLIC a32_darwin Threads::Threads)
  orvex_add_test(a32_darwin_bridge_test
    SOURCES ${_darwin_tests}/darwin_bridge_test.cpp ${_darwin_tests}/darwin_parts_test.cpp
            ${_darwin_tests}/a32_test_window.cpp
    LIBS a32_darwin_ref_host a32_darwin a32_runtime
    TIMEOUT 900)
  target_compile_definitions(a32_darwin_bridge_test PRIVATE
    A32_DARWIN_GUESTS_DIR="${A32_ARMHF_BINARY_DIR}/translator/tests/darwin_programs")
  if(ORVEX_TARGET_NAME STREQUAL "aarch64")
    # the aarch64 tree steps with the translator (under qemu); the host tree interprets
    target_compile_definitions(a32_darwin_bridge_test PRIVATE A32_DARWIN_TRANSLATOR_STEPPING=1)
  elseif(NOT ORVEX_TARGET_NAME)
    find_program(A32_DARWIN_QEMU_AARCH64 qemu-aarch64-static)
    if(NOT A32_DARWIN_QEMU_AARCH64)
      set(A32_DARWIN_QEMU_AARCH64 "")
    endif()
    target_compile_definitions(a32_darwin_bridge_test PRIVATE
      A32_WORKER_PATH="${CMAKE_BINARY_DIR}/cross/aarch64/translator/runtime/orvex-native-arm-worker"
      A32_QEMU_AARCH64="${A32_DARWIN_QEMU_AARCH64}")
  endif()
  a32_whole_program_test(a32_darwin_bridge_test)
endif()

# Steps per second through the bridge (a benchmark program, built on request only: run the
# aarch64 tree's copy under qemu-aarch64-static).
add_executable(a32_darwin_step_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench/darwin_step_bench.c)
target_link_libraries(a32_darwin_step_bench PRIVATE a32_darwin a32_runtime)
set_target_properties(a32_darwin_step_bench PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_definitions(a32_darwin_step_bench PRIVATE _GNU_SOURCE)
if(ORVEX_TARGET_NAME STREQUAL "aarch64")
  # static-pie as the worker: out of the guest's low 4 GiB, and runnable under qemu alone
  target_compile_options(a32_darwin_step_bench PRIVATE -fPIE)
  target_link_options(a32_darwin_step_bench PRIVATE -static-pie)
endif()

# Host replies from arbitrary bytes (clang fuzz tree only).
orvex_add_fuzzer(a32_darwin_reply_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/fuzz/darwin_reply_fuzz.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../tests/a32_test_window.cpp
  LIBS a32_darwin a32_runtime GTest::gtest
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/../tests/fuzz/darwin_reply_corpus)

# Suites that run programs of the armhf and aarch64 sub-builds (see orvex_cross_programs_test).
orvex_cross_programs_test(a32_darwin_bridge_test CASES "DarwinWorker.the_worker_asked_for_the_bridge_fails_its_boot_cleanly:Programs/Guest.*")
