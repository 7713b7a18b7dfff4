#pragma once

#include "bottom/low.hpp"
