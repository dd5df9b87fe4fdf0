#pragma once
// A bound on the layer memory a model may claim while it is built from a file. Each layer's
// weight matrices are backed by weights the file carries, so a file can only claim memory in
// proportion to its size; a configuration that asks for more is refused before the memory
// is allocated. Outside a scope nothing is counted.
#include <cstddef>

namespace nam::load_budget {

class Scope {
 public:
  explicit Scope(std::size_t floats) noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  bool outer_;
  std::size_t saved_;
};

// Takes `floats` from the budget of the innermost scope on this thread, or throws
// std::runtime_error when they are not there.
void take(std::size_t rows, std::size_t columns, std::size_t count);

}  // namespace nam::load_budget
