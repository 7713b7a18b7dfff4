#include "roles/local_api_leftovers.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "config/utils.hpp"
#include "support/config_fixture.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/thread_name.hpp"

namespace vosketra::local_api_leftovers {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;

// A signed-in account's workspace in the data root with its media elsewhere, the installation's
// configuration keeping its folders in the data root, another account's workspace beside it,
// and learned corrections kept in the seller's home folder.
class LeftoverPlanTest : public testing::DataRootTest {
 protected:
  LeftoverPlanTest() {
    Json installation = testing::valid_config();
    testing::write_file(data() / "config.json", installation.dump(2));
    config_ = testing::valid_config();
    config_["paths"] = {{"recordings", (media() / "Recordings").string()},
                        {"imports", (media() / "Recordings" / utils::kImportsFolderName).string()},
                        {"outputs", (media() / "成品").string()},
                        {"logs", (workspace() / "logs").string()},
                        {"runtime", (data() / "runtime").string()},
                        {"account_runtime", (workspace() / "runtime").string()},
                        {"exports", (workspace() / "exports").string()},
                        {"cache", (workspace() / "cache").string()},
                        {"workspace_root", workspace().string()}};
    config_["correction"] = {
        {"learned_vocabulary_file", (home() / "词库.json").string()},
        {"auto_learning", {{"observation_file", (home() / "观察" / "记录.json").string()}}}};
  }

  fs::path data() const { return root_.path(); }
  fs::path workspace() const { return data() / "workspaces" / "k"; }
  fs::path media() const { return elsewhere_ / "media"; }
  fs::path home() const { return elsewhere_ / "home"; }

  testing::TempDir elsewhere_;
  Json config_;
};

// Every writer's old temporaries go wherever it writes; fresh ones stay; a seller's file named
// like a temporary stays in every folder the seller owns: the import and outputs folders (also
// the installation's and another account's), the home folder beside a configured file.
TEST_F(LeftoverPlanTest, TheSweepTakesItsWritersOldTemporariesAndNoSellersFile) {
  const fs::path session = media() / "Recordings" / "主播" / "2026-12-14" / "s1";
  const fs::path published = media() / "成品" / "口红" / "2026-12-14" / "s1";
  const minutes old(60);
  const minutes fresh(1);
  struct Case {
    fs::path folder;
    std::string target;
    minutes age;
    bool removed;
  };
  const Case cases[] = {
      {data(), "desktop-settings.json", old, true},
      {data(), "config.json", old, true},
      {data() / "secure", "account-session.dpapi", old, true},
      {data() / "runtime", "api.json", old, true},
      {data() / "runtime", "api.json", fresh, false},
      {data() / "runtime" / "api-mutations", "api-mutation-1-a.active", old, true},
      {data() / "exports", "startup-diagnostics.json", old, true},
      {data() / "Recordings" / "主播" / "2026-12-01" / "s0", "session.json", old, true},
      {data() / "workspaces", "legacy-migration.json", old, true},
      {workspace(), "config.json", old, true},
      {workspace() / "config", "learned_corrections.json", old, true},
      {workspace() / "runtime", "monitor_health.json", old, true},
      {workspace() / "runtime" / "automatic_diagnostics", "event.json", old, true},
      {workspace() / "logs", "last_stream_check.json", old, true},
      {workspace() / "exports", "Vosketra-account-export-1.json", old, true},
      {session, "session.json", old, true},
      {session, "session.json", fresh, false},
      {session / "clips" / "segment_0001" / "final", "clip_001_final.json", old, true},
      {published, "segment_0001_clip_001_final.mp4", old, true},
      {published, "segment_0001_clip_001_final.mp4", fresh, false},
      {home(), "词库.json", old, true},
      {home() / "观察", "记录.json", old, true},
      // The seller's files.
      {home(), "report.docx", old, false},
      {home() / "work", "report.docx", old, false},
      {home() / "work", "词库.json", old, false},
      {media() / "Recordings" / utils::kImportsFolderName, "直播.mp4", old, false},
      {media() / "成品", "clip_001_final.mp4", old, false},
      {media() / "成品", "说明.txt", old, false},
      {published, "剪辑.mp4", old, false},
      {published / "更多", "segment_0001_clip_001_final.mp4", old, false},
      {data() / "成品", "说明.txt", old, false},
      {data() / "Recordings" / utils::kImportsFolderName, "直播.mp4", old, false},
      {data() / "workspaces" / "other" / "media" / "成品", "说明.txt", old, false},
  };
  const auto file_now = fs::file_time_type::clock::now();
  std::vector<fs::path> paths;
  for (const Case& item : cases) {
    paths.push_back(item.folder / platform::unique_temp_name(item.target));
    testing::write_file(paths.back(), "{");
    fs::last_write_time(paths.back(), file_now - item.age);
  }

  const LeftoverPlan plan = leftover_plan(config_, workspace() / "config.json");
  leftover_temporaries::remove_stale_in(plan.folders, plan.left_out,
                                        std::chrono::system_clock::now());

  for (std::size_t index = 0; index < std::size(cases); ++index) {
    EXPECT_EQ(fs::exists(paths[index]), !cases[index].removed) << paths[index];
  }
}

TEST(PublishedCopyName, IsASegmentJoinedToAFinalClipsVideo) {
  EXPECT_TRUE(is_published_copy_name("segment_0001_clip_001_final.mp4"));
  EXPECT_TRUE(is_published_copy_name("我的录像_clip_12_final.mp4"));
  EXPECT_FALSE(is_published_copy_name("clip_001_final.mp4"));
  EXPECT_FALSE(is_published_copy_name("segment_0001_clip_001_final.json"));
  EXPECT_FALSE(is_published_copy_name("segment_0001_clip_001.mp4"));
  EXPECT_FALSE(is_published_copy_name("report.docx"));
}

int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

// The pass runs once, on its own named thread at the lowest priority, however often it is
// started; the API's stop ends a pass under way and keeps a later start from beginning one.
TEST(LeftoverSweep, RunsOnceInTheBackgroundAndEndsWhenStopped) {
  const int caller_nice = own_nice();
  std::atomic<int> passes{0};
  std::promise<std::pair<std::string, int>> seen;
  std::atomic<bool> told_to_stop{false};
  {
    LeftoverSweep sweep([&](std::stop_token stop) {
      if (passes++ == 0) {
        seen.set_value({platform::current_thread_name(), own_nice()});
      }
      testing::eventually([&] { return stop.stop_requested(); });
      told_to_stop = stop.stop_requested();
    });
    sweep.start();
    sweep.start();
    const auto [name, nice] = seen.get_future().get();
    EXPECT_EQ(name, kThreadName);
    EXPECT_EQ(nice, 19);
    EXPECT_EQ(own_nice(), caller_nice) << "the caller keeps its priority";
    sweep.stop();
    EXPECT_TRUE(told_to_stop);
    sweep.start();
  }
  EXPECT_EQ(passes, 1);

  LeftoverSweep never([&](std::stop_token) { ++passes; });
  never.stop();
  never.start();
  EXPECT_EQ(passes, 1);
}

}  // namespace
}  // namespace vosketra::local_api_leftovers
