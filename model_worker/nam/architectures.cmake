# Model families built on the engine core: the A2 fixed-shape fast path, the slimmable models,
# ConvNet and LSTM. Included by this folder's CMakeLists.txt.
set(_nam_arch ${CMAKE_CURRENT_LIST_DIR})
target_sources(orvex_nam PRIVATE
  ${_nam_arch}/a2/a2_fast.cpp
  ${_nam_arch}/a2/a2_kernels_generic.cpp
  ${_nam_arch}/convnet/convnet.cpp
  ${_nam_arch}/lstm/lstm.cpp
  ${_nam_arch}/lstm/lstm_kernels_generic.cpp
  ${_nam_arch}/slimmable/container.cpp
  ${_nam_arch}/slimmable/slimmable_wavenet.cpp
)
set_source_files_properties(${_nam_arch}/a2/a2_kernels_generic.cpp ${_nam_arch}/lstm/lstm_kernels_generic.cpp
                            PROPERTIES COMPILE_OPTIONS "-O3;-Wno-psabi;${NAM_KERNEL_OPTIONS}")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  target_sources(orvex_nam PRIVATE ${_nam_arch}/a2/a2_kernels_avx2.cpp ${_nam_arch}/lstm/lstm_kernels_avx2.cpp)
  set_source_files_properties(${_nam_arch}/a2/a2_kernels_avx2.cpp ${_nam_arch}/lstm/lstm_kernels_avx2.cpp PROPERTIES COMPILE_OPTIONS "-O3;-mavx2;-mfma;-ffp-contract=fast;${NAM_KERNEL_OPTIONS}")
endif()

if(BUILD_TESTING AND NOT CMAKE_CROSSCOMPILING)
  orvex_add_test(nam_a2_test SOURCES ${_nam_arch}/a2/a2_test.cpp LIBS orvex_nam)
endif()
if(BUILD_TESTING AND NOT CMAKE_CROSSCOMPILING)
  orvex_add_test(nam_convnet_lstm_test SOURCES ${_nam_arch}/convnet/convnet_lstm_test.cpp LIBS orvex_nam)
  orvex_add_test(nam_slimmable_test SOURCES ${_nam_arch}/slimmable/slimmable_test.cpp LIBS orvex_nam)
  orvex_add_test(nam_lstm_block_test SOURCES ${_nam_arch}/lstm/lstm_block_test.cpp LIBS orvex_nam)
endif()
orvex_add_benchmark(nam_models_bench SOURCES ${_nam_arch}/a2/bench/models_bench.cpp LIBS orvex_nam)
