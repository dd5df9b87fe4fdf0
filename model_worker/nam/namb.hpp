// The `.namb` binary model loader lives in model_worker/namb/.
#pragma once
#include "namb/namb.hpp"
