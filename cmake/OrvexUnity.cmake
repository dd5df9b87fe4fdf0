# Unity builds of the libraries whose sources share heavy headers (Eigen, nlohmann::json,
# the JUCE modules): each such source spent most of its compile time parsing (or loading
# the precompiled header) and instantiating the same templates as its neighbours. A library that calls orvex_unity_library() compiles its
# sources as batches of BATCH files (default: all of them in one). Sources with compile
# options of their own (the model kernels with their instruction sets and -O3) are left
# out by CMake and compile on their own. The sources of such a library share a translation
# unit, so file-local helpers need distinct names across the library.
# Configure with -DORVEX_UNITY_LIBRARIES=OFF to compile each file on its own; both ways
# must build.
include_guard(GLOBAL)

option(ORVEX_UNITY_LIBRARIES "Compile the libraries that share heavy headers in unity batches" ON)

function(orvex_unity_library target)
  cmake_parse_arguments(U "" "BATCH" "" ${ARGN})
  if(NOT ORVEX_UNITY_LIBRARIES)
    return()
  endif()
  if(NOT DEFINED U_BATCH)
    set(U_BATCH 0)
  endif()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${U_BATCH})
endfunction()
