#include "core/low.hpp"

#include "core/high.hpp"
