/*
 * Keeps a per-thread allowance of floats that a Scope sets and its destructor puts back, while
 * take draws on it.
 */
#include "nam/load_budget.hpp"

#include <limits>
#include <stdexcept>

namespace nam::load_budget {
namespace {
thread_local bool active = false;
thread_local std::size_t left = 0;
}  // namespace

Scope::Scope(std::size_t floats) noexcept : outer_(active), saved_(left) {
  // A nested scope can only tighten the limit: 100 asked with 40 left stays 40.
  if (!active || floats < left) left = floats;
  active = true;
}

Scope::~Scope() {
  active = outer_;
  left = outer_ ? saved_ : 0;
}

void take(std::size_t rows, std::size_t columns, std::size_t count) {
  if (!active) return;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Dividing first catches products that would wrap to a small number.
  const bool overflow = (columns != 0 && rows > kMax / columns) || (count != 0 && rows * columns > kMax / count);
  const std::size_t floats = overflow ? kMax : rows * columns * count;
  if (floats > left) throw std::runtime_error("Model layers need more memory than the file's weights can fill");
  left -= floats;
}

}  // namespace nam::load_budget
