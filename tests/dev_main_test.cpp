// `vosketra-dev` itself: choosing a module.
#include <gtest/gtest.h>

#include <chrono>

#include "vosketra/platform/process.hpp"

namespace vosketra {
namespace {

TEST(DevMain, UnknownModuleIsAUsageErrorThatListsTheModules) {
  // An unknown module must be refused even when --help follows it, so the flag cannot turn the
  // error into a success.
  for (const auto& extra : {"", "--help"}) {
    platform::SpawnOptions options;
    options.argv = {VOSKETRA_DEV_PATH, "no_such_module"};
    // An empty string would still reach the child as an argument, so it is left out.
    if (*extra != '\0') {
      options.argv.emplace_back(extra);
    }
    const auto result = platform::run_capture(std::move(options), std::chrono::seconds(60));
    EXPECT_EQ(result.exit_status, 2) << extra;
    EXPECT_NE(result.standard_error.find("recorder"), std::string::npos) << extra;
    EXPECT_NE(result.standard_error.find("service"), std::string::npos) << extra;
  }
}

}  // namespace
}  // namespace vosketra
