#pragma once

// The core's precompiled headers and the test frameworks, for every test binary (see
// src/base/precompiled.hpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/precompiled.hpp"
