#pragma once

// Headers that nearly every translation unit of the core parses: precompiled once per build
// when LARCHMOOR_PCH is on (cmake/larchmoor_module.cmake), otherwise unused. Only what the
// code would include anyway belongs here; every file still includes what it uses.
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
