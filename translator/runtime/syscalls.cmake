# System calls, start-up and the worker's platform layers, added to a32_runtime.
target_sources(a32_runtime PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sys_entry.c
  ${CMAKE_CURRENT_LIST_DIR}/sys_sigtime.c
  ${CMAKE_CURRENT_LIST_DIR}/sys_file.c
  ${CMAKE_CURRENT_LIST_DIR}/sys_proc.c
  ${CMAKE_CURRENT_LIST_DIR}/sys_sock.c
  ${CMAKE_CURRENT_LIST_DIR}/startup.c
  ${CMAKE_CURRENT_LIST_DIR}/a32_personality.c
  ${CMAKE_CURRENT_LIST_DIR}/personality_api.c)
if(APPLE)
  target_sources(a32_runtime PRIVATE ${CMAKE_CURRENT_LIST_DIR}/platform/host_errno_darwin.c)
else()
  target_sources(a32_runtime PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/platform/host_errno_linux.c
    ${CMAKE_CURRENT_LIST_DIR}/platform/audio_thread_linux.c)
endif()

if(BUILD_TESTING)
  set(_a32_sys_tests ${CMAKE_CURRENT_LIST_DIR}/../tests)
  orvex_add_test(a32_syscall_entry_test
    SOURCES ${_a32_sys_tests}/syscall_entry_test.cpp ${_a32_sys_tests}/a32_test_window.cpp
    LIBS a32_runtime)
  orvex_add_test(a32_startup_test
    SOURCES ${_a32_sys_tests}/startup_test.cpp ${_a32_sys_tests}/a32_test_window.cpp
    LIBS a32_runtime)
endif()
if(BUILD_TESTING AND CMAKE_CROSSCOMPILING_EMULATOR)
  target_compile_definitions(a32_syscall_entry_test PRIVATE A32_TEST_UNDER_EMULATOR=1)
endif()

# The worker as a program and the armhf corpus: host tree only, with the cross trees'
# outputs (tests skip when the sub-builds or the emulators are missing).
if(BUILD_TESTING AND NOT ORVEX_TARGET_NAME)
  find_program(A32_QEMU_AARCH64 qemu-aarch64-static)
  find_program(A32_QEMU_ARM_STATIC qemu-arm-static)
  foreach(_v A32_QEMU_AARCH64 A32_QEMU_ARM_STATIC)
    if(NOT ${_v})
      set(${_v} "")
    endif()
  endforeach()
  if(NOT A32_SYSCALL_PROGRAMS_DIR)
    set(A32_SYSCALL_PROGRAMS_DIR ${CMAKE_BINARY_DIR}/cross/armhf/translator/tests/syscall_programs)
  endif()
  orvex_add_test(a32_worker_corpus_test
    SOURCES ${_a32_sys_tests}/worker_corpus_test.cpp
    LIBS a32_runtime)
  a32_whole_program_test(a32_worker_corpus_test)
  target_compile_definitions(a32_worker_corpus_test PRIVATE
    A32_WORKER_PATH="${CMAKE_BINARY_DIR}/cross/aarch64/translator/runtime/orvex-native-arm-worker"
    A32_QEMU_AARCH64="${A32_QEMU_AARCH64}"
    A32_QEMU_ARM="${A32_QEMU_ARM_STATIC}"
    A32_SYSCALL_PROGRAMS_DIR="${A32_SYSCALL_PROGRAMS_DIR}")
  # fxguest with the impulse-response effect, interpreted, against qemu-arm.
  orvex_add_test(a32_worker_stream_test
    SOURCES ${_a32_sys_tests}/worker_stream_test.cpp
    TIMEOUT 600)
  set_tests_properties(a32_worker_stream_test PROPERTIES COST 120)
  target_compile_definitions(a32_worker_stream_test PRIVATE
    A32_WORKER_PATH="${CMAKE_BINARY_DIR}/cross/aarch64/translator/runtime/orvex-native-arm-worker"
    A32_QEMU_AARCH64="${A32_QEMU_AARCH64}"
    A32_QEMU_ARM="${A32_QEMU_ARM_STATIC}"
    A32_SYSCALL_PROGRAMS_DIR="${A32_SYSCALL_PROGRAMS_DIR}"
    A32_FXGUEST_PATH="${CMAKE_BINARY_DIR}/cross/armhf/guest/fxguest/fxguest"
    A32_IR_EFFECT_PATH="${CMAKE_BINARY_DIR}/cross/armhf/guest/ir_adapter/orvex-veltrix-ir.so"
    A32_ARMHF_USERSPACE="/usr/arm-linux-gnueabihf/lib"
    A32_TEST_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endif()

# Suites that run programs of the armhf and aarch64 sub-builds (see orvex_cross_programs_test).
orvex_cross_programs_test(a32_worker_stream_test)
orvex_cross_programs_test(a32_worker_corpus_test)
