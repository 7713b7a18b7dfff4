// The test executables' precompiled headers: the common ones and the test framework.
#pragma once

#include "precompiled.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
