# Loader, guest paths and virtual /proc, guest signals and the GDB stub, added to
# a32_runtime, with their tests.
target_sources(a32_runtime PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/a32_paths.c
  ${CMAKE_CURRENT_LIST_DIR}/a32_dircache.c
  ${CMAKE_CURRENT_LIST_DIR}/a32_proc.c
  ${CMAKE_CURRENT_LIST_DIR}/a32_elf.c
  ${CMAKE_CURRENT_LIST_DIR}/a32_stack.c
  ${CMAKE_CURRENT_LIST_DIR}/a32_signals.c
  ${CMAKE_CURRENT_LIST_DIR}/a32_sigframe.c
  ${CMAKE_CURRENT_LIST_DIR}/a32_gdb.c)
# Host fault context: only an AArch64 Linux host runs translated code.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  target_sources(a32_runtime PRIVATE ${CMAKE_CURRENT_LIST_DIR}/platform/host_fault_linux_aarch64.c)
else()
  target_sources(a32_runtime PRIVATE ${CMAKE_CURRENT_LIST_DIR}/platform/host_fault_generic.c)
endif()

if(BUILD_TESTING)
  set(_a32_loader_tests ${CMAKE_CURRENT_LIST_DIR}/../tests)
  # The armhf sub-build's guest programs and sysroot; tests skip when they are absent
  # (the armhf tree must have been built before these tests run).
  if(NOT A32_GUEST_PROGRAMS_DIR)
    set(A32_GUEST_PROGRAMS_DIR ${CMAKE_BINARY_DIR}/cross/armhf/translator/tests/guest_programs)
  endif()
  foreach(_t guest_paths elf_loader signal_frame gdb_stub)
    if(EXISTS ${_a32_loader_tests}/${_t}_test.cpp)
      orvex_add_test(a32_${_t}_test
        SOURCES ${_a32_loader_tests}/${_t}_test.cpp ${_a32_loader_tests}/a32_test_window.cpp
        LIBS a32_runtime)
    endif()
  endforeach()
  if(TARGET a32_elf_loader_test)
    target_compile_definitions(a32_elf_loader_test PRIVATE
      A32_GUEST_PROGRAMS_DIR="${A32_GUEST_PROGRAMS_DIR}")
  endif()
endif()

# Guest ELF images from arbitrary bytes (clang fuzz tree only).
orvex_add_fuzzer(a32_elf_image_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/fuzz/elf_image_fuzz.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../tests/a32_test_window.cpp
  LIBS a32_runtime GTest::gtest
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/../tests/fuzz/elf_corpus)

# Suites that run programs of the armhf and aarch64 sub-builds (see orvex_cross_programs_test).
orvex_cross_programs_test(a32_elf_loader_test CASES "ArmhfPrograms.*")
