#include "bottom/low.hpp"
