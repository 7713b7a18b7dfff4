/*
 * Checks disk_status and log_disk_status against a made-up volume. config_for points the three
 * paths into a temporary folder, and free_gigabytes returns a reader that reports a 500 GiB volume
 * with the given free space, so levels and hours do not depend on the machine. One call leaves the
 * reader out and asks the real volume, where only relations between the figures can be checked.
 */
#include "capture/storage.hpp"

#include <gtest/gtest.h>

#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::storage {
namespace {

Json config_for(const testing::TempDir& dir, Json storage = Json::object()) {
  Json config = {{"paths",
                  {{"recordings", (dir / "media/Recordings").string()},
                   {"outputs", (dir / "out").string()},
                   {"logs", (dir / "logs").string()}}}};
  // Left out when empty, so that disk_status finds no storage section and uses its default limits
  // of 40, 25 and 10 GB.
  if (!storage.empty()) {
    config["storage"] = std::move(storage);
  }
  return config;
}

DiskUsageReader free_gigabytes(double free_gb) {
  return [free_gb](const std::filesystem::path&) {
    DiskUsage usage;
    usage.total_bytes = 500 * GIB;
    usage.free_bytes = static_cast<std::uint64_t>(free_gb * GIB);
    // Taken as the difference so that used and free always add up to the total; free_gb must
    // therefore not exceed 500.
    usage.used_bytes = usage.total_bytes - usage.free_bytes;
    return usage;
  };
}

// Each limit belongs to the lower level: 10.0 is critical, 25.0 cleanup and 40.0 warning. The
// hours count only the space above the critical limit and match 2.5 Mbit/s: for 25 GB that is 15
// GiB * 8 / 2,500,000 / 3600 = 14.3.
TEST(DiskStatus, SortsFreeSpaceIntoLevelsAndEstimatesHours) {
  struct Case {
    double free_gb;
    std::string level;
    bool recording_allowed;
    double hours;
  } cases[] = {
      {10.0, "critical", false, 0.0}, {10.01, "cleanup", true, 0.0}, {3.0, "critical", false, 0.0},
      {12.0, "cleanup", true, 1.9},   {25.0, "cleanup", true, 14.3}, {40.0, "warning", true, 28.6},
      {40.5, "ok", true, 29.1},
  };
  testing::TempDir dir;
  for (const auto& item : cases) {
    const Json status = disk_status(config_for(dir), free_gigabytes(item.free_gb));
    EXPECT_EQ(status["level"], item.level) << item.free_gb;
    EXPECT_EQ(status["recording_allowed"], item.recording_allowed) << item.free_gb;
    EXPECT_DOUBLE_EQ(status["estimated_recording_hours"].get<double>(), item.hours) << item.free_gb;
  }
}

TEST(DiskStatus, CreatesTheFolderAndReportsEveryField) {
  testing::TempDir dir;
  const Json status = disk_status(config_for(dir), free_gigabytes(12.346));
  // config_for only names this folder, so its existence shows that disk_status created it.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "media/Recordings"));
  EXPECT_EQ(status["path"], (dir / "media/Recordings").string());
  EXPECT_EQ(status["total_bytes"], 500 * GIB);
  EXPECT_EQ(status["total_gb"], 500.0);
  // Figures are rounded to two places: 12.346 gives 12.35, and 500 - 12.346 = 487.654 gives
  // 487.65.
  EXPECT_EQ(status["free_gb"], 12.35);
  EXPECT_EQ(status["used_gb"], 487.65);
  EXPECT_EQ(status["warning_free_gb"], 40.0);
  EXPECT_EQ(status["cleanup_trigger_free_gb"], 25.0);
  EXPECT_EQ(status["critical_free_gb"], 10.0);

  // The real volume answers too, with consistent figures.
  const Json real = disk_status(config_for(dir));
  EXPECT_GT(real["total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_LE(real["free_bytes"].get<std::uint64_t>(), real["total_bytes"].get<std::uint64_t>());
}

TEST(DiskStatus, ReadsThresholdsFromStorageSettings) {
  testing::TempDir dir;
  // A limit may be numeric text. 51.5 GB lies under the cleanup limit of 80 but above the critical
  // 50.5, hence the level cleanup.
  const Json storage = {{"warning_free_gb", "100"},
                        {"cleanup_trigger_free_gb", 80},
                        {"critical_free_gb", 50.5},
                        {"estimated_recording_mbps", 0}};
  const Json status = disk_status(config_for(dir, storage), free_gigabytes(51.5));
  EXPECT_EQ(status["level"], "cleanup");
  EXPECT_EQ(status["warning_free_gb"], 100.0);
  EXPECT_EQ(status["critical_free_gb"], 50.5);
  // 0 Mbit/s is taken as 0.1: 1 GiB * 8 / 100,000 / 3600.
  EXPECT_DOUBLE_EQ(status["estimated_recording_hours"].get<double>(), 23.9);
}

TEST(LogDiskStatus, LogsOneLineAtTheLevelOfTheDisk) {
  struct Case {
    double free_gb;
    spdlog::level::level_enum level;
    std::string text;
  } cases[] = {
      {5, spdlog::level::err, "录制前：可用5.00GB | 预计还能录0.0小时 | 已低于安全录制线"},
      {12, spdlog::level::warn, "录制前：可用12.00GB | 预计还能录1.9小时 | 将优先清理已完成素材"},
      {30, spdlog::level::warn, "录制前：可用30.00GB | 预计还能录19.1小时"},
      {50, spdlog::level::info, "录制前：可用50.00GB | 预计还能录38.2小时"},
  };
  testing::TempDir dir;
  for (const auto& item : cases) {
    // A new logger for each case, so the count of one below covers this call alone.
    auto [logger, sink] = testing::CapturedLog::make();
    log_disk_status(config_for(dir), logger, "录制前", free_gigabytes(item.free_gb));
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, item.level);
    EXPECT_EQ(records[0].second, item.text);
  }
}

}  // namespace
}  // namespace vosketra::storage
