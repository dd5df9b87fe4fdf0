// The A2 fixed-shape WaveNet lives in nam/a2/.
#pragma once
#include "nam/a2/a2_fast.hpp"
