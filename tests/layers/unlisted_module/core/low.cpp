#include "core/low.hpp"
