# Cross sub-builds driven from the one root build.
#
#   orvex_cross_build(NAME <name> TOOLCHAIN <armhf|aarch64> COMPONENTS <list>)
#
# Configures this same source tree a second time with the named toolchain file,
# building only the listed components, and pulls the sub-build's tests into the
# root CTest run (they run through the toolchain's qemu-user emulator).
# The sub-build's binary directory is ${CMAKE_BINARY_DIR}/cross/<name>; its
# outputs can be located with orvex_cross_binary_dir(<name> var).

include_guard(GLOBAL)
include(ExternalProject)

function(orvex_cross_binary_dir name out)
  set(${out} ${CMAKE_BINARY_DIR}/cross/${name} PARENT_SCOPE)
endfunction()

# The armhf sub-build's gain test effect (guest/tests), the ARM pedal the application's tests
# load.
set(ORVEX_ARMHF_GAIN_EFFECT ${CMAKE_BINARY_DIR}/cross/armhf/guest/tests/effects/fx_gain.so)

function(orvex_cross_build)
  cmake_parse_arguments(X "" "NAME;TOOLCHAIN" "COMPONENTS" ${ARGN})
  if(TARGET cross-${X_NAME})
    return()
  endif()
  set(bin ${CMAKE_BINARY_DIR}/cross/${X_NAME})
  list(JOIN X_COMPONENTS "|" components)
  set(launcher_args)
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    set(launcher_args -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
                      -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  ExternalProject_Add(cross-${X_NAME}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${bin}
    LIST_SEPARATOR |
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/toolchains/${X_TOOLCHAIN}.cmake
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DORVEX_COMPONENTS=${components}
      -DORVEX_BENCHMARKS=OFF
      -DORVEX_LINE_TABLES=${ORVEX_LINE_TABLES}
      -DORVEX_PCH=${ORVEX_PCH}
      -DORVEX_UNITY_TESTS=${ORVEX_UNITY_TESTS}
      -DORVEX_UNITY_LIBRARIES=${ORVEX_UNITY_LIBRARIES}
      -DORVEX_WARNINGS_AS_ERRORS=${ORVEX_WARNINGS_AS_ERRORS}
      ${launcher_args}
      -G ${CMAKE_GENERATOR}
    BUILD_ALWAYS 1
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD 1)
  set(include_file ${CMAKE_BINARY_DIR}/cross-${X_NAME}-tests.cmake)
  file(WRITE ${include_file}
       "if(EXISTS \"${bin}/CTestTestfile.cmake\")\n  subdirs(\"${bin}\")\nendif()\n")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
