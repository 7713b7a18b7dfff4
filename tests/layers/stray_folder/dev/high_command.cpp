#include "top/high.hpp"
