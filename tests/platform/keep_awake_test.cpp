/*
 * Checks that the answer to a keep-awake request can be relied on, with and without the system's
 * facility.
 */
#include "vosketra/platform/keep_awake.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vosketra::platform {
namespace {

TEST(KeepAwake, WithoutTheSystemFacilityTheRequestReportsFailure) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().string());
  KeepAwake keep_awake;
  EXPECT_FALSE(keep_awake.acquire(false));
  EXPECT_FALSE(keep_awake.held());
  keep_awake.release();
}

TEST(KeepAwake, AnswerMatchesTheHeldStateAndReleaseEndsIt) {
  KeepAwake keep_awake;
  for (const bool display : {false, true}) {
    // Either answer passes, as the machine may lack the facility; held() only has to agree with
    // it.
    const bool held = keep_awake.acquire(display);
    EXPECT_EQ(keep_awake.held(), held);
    keep_awake.release();
    EXPECT_FALSE(keep_awake.held());
  }
}

}  // namespace
}  // namespace vosketra::platform
