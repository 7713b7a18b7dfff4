#include "roles/intake_regeneration.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "review/intake_review.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::intake_regeneration {
namespace {

namespace fs = std::filesystem;

// A finished run is forgotten: the user's next retry starts a new one instead of joining it.
TEST(IntakeRegeneration, ARetryAfterAFinishedRunStartsANewOne) {
  testing::TempDir root;
  const fs::path session = root.path() / "主播" / "2026-12-14" / "s1";
  // A finished recording whose previews failed and that has no segment left to sample: every
  // run ends at once with the same failure.
  testing::write_file(session / "session.json", R"({"status": "completed"})");
  testing::write_file(session / intake_review::kStateFileName, R"({"status": "error"})");
  const auto config = std::make_shared<const Json>(Json{{"automation", Json::object()}});

  std::mutex mutex;
  std::condition_variable changed;
  int finished = 0;
  const auto run = [&] {
    return start_regeneration(root.path(), session.string(), config, nullptr, [&] {
      std::lock_guard guard(mutex);
      ++finished;
      changed.notify_all();
    });
  };
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_FALSE(run().joined) << attempt;
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return finished == attempt; }));
  }
}

}  // namespace
}  // namespace vosketra::intake_regeneration
