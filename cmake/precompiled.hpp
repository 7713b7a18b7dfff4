// Standard and third-party headers nearly every file of ours includes, compiled once per target
// when VOSKETRA_PRECOMPILED_HEADERS is on. Only headers that are not ours belong here, so the
// layering check still sees every include of ours, and a build without them stays the strict one.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>
