/*
 * Chooses the kernel table and packs weights for it. All callers share one atomic pointer, set
 * from the CPU on first use and replaced by select.
 */
#include <atomic>
#include <cstring>

#include "nam/kernels/kernels.hpp"

namespace nam::kernels {

extern const Table generic_table;
#if defined(NAM_HAVE_AVX2_KERNELS)
extern const Table avx2_table;
#endif

namespace {

#if defined(NAM_HAVE_AVX2_KERNELS)
bool cpu_has_avx2() {
  // A call during static initialization may come before the runtime has filled in its CPU data.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#endif

// A table the CPU cannot run gives null, just like an unknown name.
const Table* find(const char* name) {
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, generic_table.name) == 0) return &generic_table;
#if defined(NAM_HAVE_AVX2_KERNELS)
  if (std::strcmp(name, avx2_table.name) == 0 && cpu_has_avx2()) return &avx2_table;
#endif
  return nullptr;
}

const Table* best() {
#if defined(NAM_HAVE_AVX2_KERNELS)
  if (cpu_has_avx2()) return &avx2_table;
#endif
  return &generic_table;
}

std::atomic<const Table*>& current() {
  static std::atomic<const Table*> table{best()};
  return table;
}

}  // namespace

// Relaxed order is enough: only the pointer itself changes.
const Table& active() { return *current().load(std::memory_order_relaxed); }

bool select(const char* name) {
  const Table* t = find(name);
  if (t == nullptr) return false;
  current().store(t, std::memory_order_relaxed);
  return true;
}

bool available(const char* name) { return find(name) != nullptr; }

std::vector<const Table*> available_tables() {
  std::vector<const Table*> out{&generic_table};
#if defined(NAM_HAVE_AVX2_KERNELS)
  if (cpu_has_avx2()) out.push_back(&avx2_table);
#endif
  return out;
}

// For 10 rows and depth 3 there is one block (24 floats) and a paired tail of two steps (16), 40
// in all. W(9, 2) has g = 1 and k = 2, so it lands at 24 + 8 + 2 = 34.
void pack_weights(const float* w, int rows, int depth, std::ptrdiff_t ld, std::vector<float>& out) {
  const int blocks = row_blocks(rows);
  out.assign(packed_size(rows, depth), 0.0f);
  for (int b = 0; b < blocks; ++b) {
    for (int k = 0; k < depth; ++k) {
      for (int r = 0; r < kLanes; ++r) {
        const int row = b * kLanes + r;
        // Skips the missing rows of a padded last block, which keep their zeros.
        if (row < rows) {
          out[(static_cast<std::size_t>(b) * depth + k) * kLanes + r] = w[k * ld + row];
        }
      }
    }
  }
  const int paired = blocks * kLanes;
  float* tail = out.data() + static_cast<std::size_t>(paired) * depth;
  for (int g = 0; paired + g < rows; ++g) {
    for (int k = 0; k < depth; ++k) tail[(k / 2) * kLanes + 2 * g + (k % 2)] = w[k * ld + paired + g];
  }
}

// The caller provides rows * depth floats. Seven rows split into groups of 4 and 3; with depth 2
// the second starts at 8, and W(5, 1) goes to 8 + 3 + 1 = 12.
void pack_planar(const float* w, int rows, int depth, std::ptrdiff_t ld, float* out) {
  for (int r0 = 0; r0 < rows;) {
    const int g = planar_group_rows(rows, r0);
    for (int k = 0; k < depth; ++k) {
      for (int r = 0; r < g; ++r) out[static_cast<std::ptrdiff_t>(r0) * depth + k * g + r] = w[k * ld + r0 + r];
    }
    r0 += g;
  }
}

void pad_bias(const float* b, int rows, std::vector<float>& out) {
  out.assign(padded_rows(rows), 0.0f);
  for (int r = 0; r < rows; ++r) out[r] = b[r];
}

}  // namespace nam::kernels
