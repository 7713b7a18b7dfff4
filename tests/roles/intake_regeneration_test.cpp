#include "roles/intake_regeneration.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "config/utils.hpp"
#include "review/intake_review.hpp"
#include "support/config_fixture.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/file_lock.hpp"

namespace vosketra::intake_regeneration {
namespace {

namespace fs = std::filesystem;

// A decision that lands while new samples are being made would be overwritten by them: until
// the run has ended the decision is refused and nothing of it runs.
TEST(IntakeRegeneration, ADecisionWaitsForTheRunOfItsSession) {
  testing::TempDir root;
  const fs::path session = root.path() / "主播" / "2026-12-14" / "s1";
  fs::create_directories(session / "segments");
  utils::write_json(session / "session.json", Json{{"status", "completed"}});
  utils::write_json(session / intake_review::kStateFileName,
                    Json{{"version", 1}, {"status", "pending"}, {"samples", Json::array()}});
  // Another process's generation of the same session holds the run before its first write.
  platform::FileLock other(session / intake_review::kGenerationLockName);
  other.lock();

  std::promise<void> ended;
  const RegenerationStart started = start_regeneration(
      root.path(), Json(session.string()), std::make_shared<const Json>(testing::valid_config()),
      nullptr, [&ended] { ended.set_value(); });
  EXPECT_FALSE(started.joined);
  EXPECT_EQ(utils::read_json(session / intake_review::kStateFileName)["status"], "pending");

  bool decided = false;
  const auto decide = [&] {
    decided = true;
    return Json{{"status", "accepted"}};
  };
  try {
    decide_unless_regenerating(root.path(), Json(session.string()), decide);
    ADD_FAILURE() << "a decision during the run was taken";
  } catch (const intake_review::IntakeReviewError& refusal) {
    EXPECT_STREQ(refusal.what(), "录播确认样片尚未准备完成");
  }
  EXPECT_FALSE(decided);

  other.unlock();
  ended.get_future().wait();
  EXPECT_EQ(decide_unless_regenerating(root.path(), Json(session.string()), decide)["status"],
            "accepted");
  EXPECT_TRUE(decided);
}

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
