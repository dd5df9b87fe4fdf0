// The slimmable-model interface and the slimmable models live in nam/slimmable/.
#pragma once
#include "nam/slimmable/container.hpp"
#include "nam/slimmable/slimmable_model.hpp"
#include "nam/slimmable/slimmable_wavenet.hpp"
