// Processing allocates nothing once a model is reset: every global allocation made while
// `process` runs is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "cases.hpp"
#include "nam/get_dsp.hpp"
#include "nam/kernels/kernels.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// The replacements below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
// Replaces the program's global operator new and delete with malloc-backed versions that count
// allocations while a flag is up, then raises that flag around repeated process calls. The flag
// and the counter are the state shared between the allocators and the test. Building a model,
// resetting it and creating the buffers all happen before the flag goes up, so they are free to
// allocate.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request becomes one byte, because malloc(0) may return null and that would be
  // taken for exhaustion.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100 bytes
  // at alignment 64 become 163 / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

TEST(NoAllocationTest, process_allocates_nothing_after_reset) {
  auto cases = nam_test::model_cases();
  cases.push_back({"standard", nam_test::wavenet_document(nam_test::standard_wavenet(), 1)});
  for (const auto* table : nam::kernels::available_tables()) {
    ASSERT_TRUE(nam::kernels::select(table->name));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(table->name) + " " + c.name);
      testing::internal::CaptureStderr();
      auto model = nam::get_dsp(c.document);
      testing::internal::GetCapturedStderr();
      model->Reset(48000.0, 128);
      std::vector<float> in(128, 0.25f), out(128);
      float* ip[] = {in.data()};
      float* op[] = {out.data()};
      g_allocations = 0;
      g_counting = true;
      // No block exceeds the 128 frames given to Reset. The ten sizes add up to 790 frames, so
      // twenty repeats stream 15800 frames.
      for (int n : {128, 1, 77, 128, 5, 128, 128, 128, 64, 3}) {
        for (int repeat = 0; repeat < 20; ++repeat) model->process(ip, op, n);
      }
      // Counting stops before the expectation, whose own bookkeeping may allocate.
      g_counting = false;
      EXPECT_EQ(g_allocations.load(), 0);
    }
  }
}

}  // namespace
