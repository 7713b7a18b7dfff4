#include "bottom/low.hpp"

#include "top/high.hpp"
