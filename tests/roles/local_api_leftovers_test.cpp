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

#include "base/leftover_temporaries.hpp"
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
  fs::path downloads() const { return home() / "Downloads"; }

  testing::TempDir elsewhere_;
  testing::ScopedEnv home_{"HOME", home().string()};
  testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", (elsewhere_ / "xdg").string()};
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
      // In Downloads the export's own, every one written before this process began (the plan
      // is made 5 minutes ago here), and nothing else.
      {downloads(), "Vosketra-account-export-20261214-201500.json", old, true},
      {downloads(), "Vosketra-account-export-20261214-201500.json", minutes(10), true},
      {downloads(), "Vosketra-account-export-20261214-201500.json", fresh, false},
      {downloads(), "Vosketra-account-export-2026.json", old, false},
      {downloads(), "Vosketra-account-export-20261214-201500.json.part", old, false},
      {downloads(), "xVosketra-account-export-20261214-201500.json", old, false},
      {downloads(), "report.pdf", old, false},
      {downloads() / "旧", "Vosketra-account-export-20261214-201500.json", old, false},
  };
  const auto file_now = fs::file_time_type::clock::now();
  std::vector<fs::path> paths;
  for (const Case& item : cases) {
    paths.push_back(item.folder / platform::unique_temp_name(item.target));
    testing::write_file(paths.back(), "{");
    fs::last_write_time(paths.back(), file_now - item.age);
  }

  // A link named as the export's temporary, to a file of the seller's elsewhere.
  const fs::path sellers = home() / "work" / "合同.pdf";
  testing::write_file(sellers, "%PDF");
  const fs::path link =
      downloads() / platform::unique_temp_name("Vosketra-account-export-20261214-201500.json");
  fs::create_symlink(sellers, link);

  const auto now = std::chrono::system_clock::now();
  const LeftoverPlan plan = leftover_plan(config_, workspace() / "config.json", now - minutes(5));
  leftover_temporaries::remove_stale_in(plan.folders, plan.left_out, now);

  for (std::size_t index = 0; index < std::size(cases); ++index) {
    EXPECT_EQ(fs::exists(paths[index]), !cases[index].removed) << paths[index];
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(sellers));
  EXPECT_TRUE(plan.passed_over.empty());
}

// A data root with a link in its place, at the start that resolves it or later: the sweep
// follows it neither when the process's configuration resolved through it (the process works
// there, the sweep passes it over) nor when the link came after (the folder held is no longer
// there). The folder the link leads to keeps every file, and so does the real root when the
// process works elsewhere.
class LinkedDataRootTest : public ::testing::Test {
 protected:
  enum class Place { folder, link };

  LinkedDataRootTest() {
    for (const fs::path& root : {data(), outside()}) {
      testing::write_file(root / "config.json", testing::valid_config().dump(2));
      for (const fs::path& folder : {root, root / "runtime", root / "logs"}) {
        planted_.push_back(folder / platform::unique_temp_name("api.json"));
        testing::write_file(planted_.back(), "{");
        fs::last_write_time(planted_.back(), fs::file_time_type::clock::now() - minutes(60));
      }
    }
  }
  ~LinkedDataRootTest() override { utils::reset_fixed_paths_for_testing(); }

  // The real root in its place, or moved aside for a link to the outside folder.
  void put(Place place) {
    const bool linked = fs::is_symlink(data());
    if (place == Place::link && !linked) {
      fs::rename(data(), real());
      fs::create_directory_symlink(outside(), data());
    } else if (place == Place::folder && linked) {
      fs::remove(data());
      fs::rename(real(), data());
    }
  }

  // Files removed in the folder `root` (the real one, in its place or moved aside, or the
  // outside one).
  std::size_t removed_in(const fs::path& root) const {
    std::size_t removed = 0;
    for (const fs::path& file : planted_) {
      removed += platform::lies_below(file, root) && !fs::exists(file) ? 1 : 0;
    }
    return removed;
  }

  fs::path data() const { return base_ / "data"; }
  fs::path real() const { return base_ / "data.real"; }
  fs::path outside() const { return base_ / "outside"; }

  testing::TempDir base_;
  testing::ScopedEnv data_root_{std::string(utils::kDataRootEnv), data().string()};
  testing::ScopedEnv config_path_{std::string(utils::kConfigPathEnv), std::nullopt};
  testing::ScopedEnv home_{"HOME", (base_ / "home").string()};
  std::vector<fs::path> planted_;
};

TEST_F(LinkedDataRootTest, ARootReachedThroughALinkIsNeverSwept) {
  const struct {
    const char* name;
    Place when_resolved;
    Place when_held;
    std::size_t removed_in_real;
    bool passed_over;
  } cases[] = {
      {"a folder throughout", Place::folder, Place::folder, 3, false},
      {"a link when resolved", Place::link, Place::link, 0, true},
      {"a link when resolved, a folder again when held", Place::link, Place::folder, 0, true},
      {"a folder when resolved, a link when held", Place::folder, Place::link, 0, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    put(Place::folder);
    for (const fs::path& file : planted_) {
      if (!fs::exists(file)) {
        testing::write_file(file, "{");
      }
      fs::last_write_time(file, fs::file_time_type::clock::now() - minutes(60));
    }
    put(item.when_resolved);
    utils::reset_fixed_paths_for_testing();
    const Json config = utils::read_json(utils::CONFIG_PATH());
    // What the process itself works with, resolved once at its start.
    const fs::path logs = utils::get_project_paths(config).logs;
    EXPECT_EQ(logs.parent_path(), item.when_resolved == Place::link ? outside() : data());

    const LeftoverPlan plan =
        leftover_plan(config, data() / "config.json", std::chrono::system_clock::now());
    put(item.when_held);
    const auto roots = leftover_temporaries::HeldRoots::hold(plan.folders);
    put(Place::folder);
    leftover_temporaries::remove_stale_in(plan.folders, plan.left_out, roots,
                                          std::chrono::system_clock::now());

    EXPECT_EQ(removed_in(outside()), 0u);
    EXPECT_EQ(removed_in(data()), item.removed_in_real);
    EXPECT_EQ(!plan.passed_over.empty(), item.passed_over);
  }
}

// A first start led through the link writes the outside folder's own paths into the
// configuration it finds there; the folders it names below the linked root are not swept either.
TEST_F(LinkedDataRootTest, FoldersNamedBelowALinkedRootAreNeverSwept) {
  Json outside_config = testing::valid_config();
  outside_config["paths"]["logs"] = (outside() / "logs").string();
  outside_config["paths"]["runtime"] = (outside() / "runtime").string();
  testing::write_file(outside() / "config.json", outside_config.dump(2));
  put(Place::link);
  utils::reset_fixed_paths_for_testing();
  const Json config = utils::read_json(utils::CONFIG_PATH());

  const LeftoverPlan plan =
      leftover_plan(config, data() / "config.json", std::chrono::system_clock::now());
  const auto roots = leftover_temporaries::HeldRoots::hold(plan.folders);
  leftover_temporaries::remove_stale_in(plan.folders, plan.left_out, roots,
                                        std::chrono::system_clock::now());

  EXPECT_EQ(removed_in(outside()), 0u);
  put(Place::folder);
}

// A configured folder reached through a link one level below a real data root: the root is
// swept, the folder the link leads to is not.
TEST_F(LinkedDataRootTest, AFolderLinkedBelowTheRootIsNeverSwept) {
  put(Place::folder);
  fs::remove_all(data() / "logs");
  fs::create_directory_symlink(outside() / "logs", data() / "logs");
  Json config = testing::valid_config();
  config["paths"]["logs"] = (data() / "logs").string();
  testing::write_file(data() / "config.json", config.dump(2));
  utils::reset_fixed_paths_for_testing();

  const LeftoverPlan plan = leftover_plan(utils::read_json(utils::CONFIG_PATH()),
                                          data() / "config.json", std::chrono::system_clock::now());
  const auto roots = leftover_temporaries::HeldRoots::hold(plan.folders);
  leftover_temporaries::remove_stale_in(plan.folders, plan.left_out, roots,
                                        std::chrono::system_clock::now());

  EXPECT_EQ(removed_in(outside()), 0u);
  EXPECT_GE(removed_in(data()), 1u) << "the real root is swept";
  EXPECT_EQ(plan.passed_over, std::vector<fs::path>{data() / "logs"});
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
