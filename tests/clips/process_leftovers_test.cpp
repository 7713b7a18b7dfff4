#include "clips/process_leftovers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/process_tree.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"
#include "vosketra/platform/process_info.hpp"

namespace vosketra::process_leftovers {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A process that runs until the object goes.
class RunningProcess {
 public:
  RunningProcess() {
    platform::SpawnOptions options;
    options.argv = {"sleep", "600"};
    child_ = platform::ChildProcess::spawn(options);
  }
  ~RunningProcess() {
    child_->kill();
    child_->wait();
  }
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  platform::ProcessId pid() const { return child_->pid(); }

 private:
  std::optional<platform::ChildProcess> child_;
};

class ProcessLeftoversTest : public ::testing::Test {
 protected:
  ProcessLeftoversTest() : tmp_env_("TMPDIR", (dir_ / "tmp").string()) {
    fs::create_directories(dir_ / "tmp");
  }

  TempDir dir_;
  testing::ScopedEnv tmp_env_;
  const RunningProcess running_;
  const platform::ProcessId dead_ = testing::ended_process_id();
  const std::string own_ = std::to_string(::getpid());
};

TEST_F(ProcessLeftoversTest, OnlyTheTemporaryOutputsOfEndedProcessesAreRemoved) {
  const fs::path folder = dir_ / "final";
  fs::create_directories(folder);
  const std::string dead = std::to_string(dead_);
  const std::string live = std::to_string(running_.pid());
  // Files, and the work folders renders write into (`folder`).
  const struct {
    std::string name;
    bool removed;
    bool folder = false;
  } cases[] = {
      {"clip_001_final." + dead + ".tmp.mp4", true},
      {"clip_001_final." + live + ".tmp.mp4", false},
      {"clip_001_final." + own_ + ".tmp.mp4", false},
      {"clip_002_final." + dead + ".tmp.mp4", false},  // another clip's
      {"clip_001_final.mp4", false},
      {"clip_001_final.json", false},
      {"clip_001_final.0" + dead + ".tmp.mp4", false},  // no pid this product writes
      {"clip_001_final.x" + dead + ".tmp.mp4", false},
      {"clip_001_final." + dead + ".tmp", true, true},
      {"clip_001_final." + live + ".tmp", false, true},
      {"clip_001_final." + own_ + ".tmp", false, true},
      {"clip_002_final." + dead + ".tmp", false, true},
  };
  for (const auto& item : cases) {
    testing::write_file(
        item.folder ? folder / item.name / "clip_001_final.mp4" : folder / item.name, "partial");
  }
  // A link under a dead one's name is never followed.
  testing::write_file(dir_ / "outside/kept.mp4", "outside");
  const std::string dead_link = "clip_001_final.1" + dead + ".tmp";
  fs::create_directory_symlink(dir_ / "outside", folder / dead_link);
  EXPECT_EQ(temporary_output(folder, "clip_001_final"),
            folder / ("clip_001_final." + own_ + ".tmp.mp4"));

  remove_dead_temporary_outputs(folder, "clip_001_final");

  for (const auto& item : cases) {
    EXPECT_EQ(fs::exists(folder / item.name), !item.removed) << item.name;
  }
  EXPECT_TRUE(fs::is_symlink(folder / dead_link));
  EXPECT_TRUE(fs::exists(dir_ / "outside/kept.mp4"));
  remove_dead_temporary_outputs(dir_ / "absent", "clip_001_final");  // never throws
}

TEST_F(ProcessLeftoversTest, OnlyTheFoldersOfEndedProcessesAreRemovedAndLinksAreNotFollowed) {
  const fs::path tmp = dir_ / "tmp";
  const std::string prefix = "Vosketra-render-";
  const fs::path dead = tmp / (prefix + std::to_string(dead_) + "-001-abc123");
  const fs::path live = tmp / (prefix + std::to_string(running_.pid()) + "-001-abc123");
  const fs::path own = tmp / (owned_folder_prefix(prefix) + "001-abc123");
  const fs::path older = tmp / (prefix + "001-abc123");  // a name without a pid
  const fs::path other = tmp / ("Other-" + std::to_string(dead_) + "-001");
  for (const fs::path& folder : {dead, live, own, older, other}) {
    fs::create_directories(folder);
    testing::write_file(folder / "subtitle_0001_page_0001.png", "png");
  }
  // A link named like a dead process's folder, pointing at a folder that must survive.
  const fs::path kept = dir_ / "kept";
  fs::create_directories(kept);
  testing::write_file(kept / "precious.txt", "keep");
  const fs::path link = tmp / (prefix + std::to_string(dead_) + "-002-link00");
  fs::create_directory_symlink(kept, link);

  remove_dead_temporary_folders(prefix);

  EXPECT_FALSE(fs::exists(dead));
  for (const fs::path& folder : {live, own, older, other}) {
    EXPECT_TRUE(fs::exists(folder / "subtitle_0001_page_0001.png")) << folder;
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(kept / "precious.txt"));
}

// A folder named with its maker's pid and start time is removed once that process has ended,
// even when its pid now names another process; anything without that proof, or of a running
// process, stays, and a link is removed neither as such nor through what it points at.
TEST_F(ProcessLeftoversTest, AProvenFolderGoesOnlyOnceItsMakerHasEnded) {
  const fs::path tmp = dir_ / "tmp";
  const std::string prefix = "vosketra-sample-";
  const auto ticks_of = [](platform::ProcessId pid) {
    return std::to_string(platform::read_process_stat(pid)->start_time_ticks);
  };
  const std::string live_ticks = ticks_of(running_.pid());
  const std::string live = std::to_string(running_.pid());
  const struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {prefix + std::to_string(dead_) + "-12345-Ab3dEf", true},
      // The pid runs again, as another process started at another time.
      {prefix + live + "-" + live_ticks + "1-Ab3dEf", true},
      {prefix + live + "-" + live_ticks + "-Ab3dEf", false},
      {proven_folder_prefix(prefix) + "Ab3dEf", false},
      // Named alike by someone else: without the two numbers there is no proof.
      {prefix + "holiday", false},
      {prefix + std::to_string(dead_) + "-Ab3dEf", false},
      {prefix + std::to_string(dead_) + "-x1-Ab3dEf", false},
      {prefix + "0" + std::to_string(dead_) + "-12345-Ab3dEf", false},
  };
  for (const Case& item : cases) {
    fs::create_directories(tmp / item.name / "inner");
    fs::permissions(tmp / item.name, fs::perms::owner_all);
    testing::write_file(tmp / item.name / "inner" / "head.mp4", "partial");
  }
  // Made by a dead process, but open to others: not one of ours.
  const fs::path shared = tmp / (prefix + std::to_string(dead_) + "-777-Ab3dEf");
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // Links named like a dead maker's folder, at the name and inside a dead maker's folder.
  const fs::path kept = dir_ / "kept";
  fs::create_directories(kept);
  testing::write_file(kept / "precious.txt", "keep");
  const fs::path link = tmp / (prefix + std::to_string(dead_) + "-999-Link00");
  fs::create_directory_symlink(kept, link);
  fs::create_directory_symlink(kept, tmp / cases[0].name / "inner" / "kept");
  testing::write_file(tmp / "vosketra-sample-file", "a file");

  EXPECT_EQ(remove_ended_makers_folders(prefix), 2u);

  for (const Case& item : cases) {
    EXPECT_EQ(fs::exists(tmp / item.name), !item.removed) << item.name;
  }
  EXPECT_TRUE(fs::exists(shared));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(kept / "precious.txt"));
  EXPECT_TRUE(fs::exists(tmp / "vosketra-sample-file"));
}

}  // namespace
}  // namespace vosketra::process_leftovers
