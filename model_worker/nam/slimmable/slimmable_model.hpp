// Models whose size can be chosen at run time.
#pragma once

namespace nam {

class SlimmableModel {
 public:
  virtual ~SlimmableModel() = default;
  // 0.0 selects the smallest configuration, 1.0 (or more) the largest.
  virtual void SetSlimmableSize(double size) = 0;
};

}  // namespace nam
