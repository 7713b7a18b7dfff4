/*
 * Tests both ends of a heartbeat file: the writer that records a component's state from a
 * background thread, and the reader that decides whether such a record is usable and recent. The
 * reader tests feed hand-written files and a settable clock, so ages are exact. The writer tests
 * follow a record from update or start, through the details supplier, to the file, and then cover
 * stopping, restarting and destruction. Several of them depend on real threads, which they find by
 * kernel name and wait for with generous limits.
 */
#include "roles/runtime_health.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "base/time_text.hpp"
#include "config/utils.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/thread_name.hpp"

namespace vosketra::runtime_health {
namespace {

using namespace std::chrono_literals;

// Holds both readings still until a test changes them. The steady value of 12,345,678 ms is what
// the record test expects back as 12345.678 seconds.
class FakeClock : public platform::Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return wall; }
  std::chrono::steady_clock::time_point monotonic() const override { return steady; }

  std::chrono::system_clock::time_point wall =
      std::chrono::system_clock::from_time_t(1'800'000'000);
  std::chrono::steady_clock::time_point steady{std::chrono::milliseconds(12'345'678)};
};

// Waits until the writer thread has produced the file.
Json wait_for_record(const std::filesystem::path& path) {
  // Seeing the file is enough to read it: the writer fills a temporary and renames it into place,
  // so a half-written record does not appear under this name.
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(path); }, 60s, 5ms));
  return utils::read_json(path);
}

// How many threads of this process the kernel knows under `kernel_name`.
int writer_threads_named(const std::string& kernel_name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");  // fails quietly for a thread that just ended
    std::string name;
    // The comparison adds 1 for a match and 0 otherwise; a failed read also adds 0, so a thread
    // ending during the scan cannot upset the count.
    count += std::getline(comm, name) && name == kernel_name;
  }
  return count;
}

TEST(ReadRuntimeHealth, JudgesAgeAndShapeOfTheRecord) {
  testing::TempDir dir;
  FakeClock clock;
  const auto at = [&](std::chrono::seconds offset) {
    return time_text::local_iso(clock.wall + offset);
  };
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    bool available;
    bool fresh;
    // Also selects the checks below: a value means the record was readable, nullopt means a reason
    // is expected instead.
    std::optional<double> age_seconds;
    std::string reason_prefix;
  };
  // The limit is inclusive: 35 s is still fresh and 36 s is not. A time 120 s ahead is clamped to
  // age 0.0 instead of going negative. The "no offset" time is the fake clock's own instant
  // written in UTC, so that row fails for its missing offset and not for its age.
  const Case cases[] = {
      {"fresh", R"({"state":"running","updated_at":")" + at(-30s) + "\"}", true, true, 30.0, ""},
      {"stale", R"({"state":"running","updated_at":")" + at(-40s) + "\"}", true, false, 40.0, ""},
      {"at the limit", R"({"updated_at":")" + at(-35s) + "\"}", true, true, 35.0, ""},
      {"just past the limit", R"({"updated_at":")" + at(-36s) + "\"}", true, false, 36.0, ""},
      {"future", R"({"updated_at":")" + at(120s) + "\"}", true, true, 0.0, ""},
      {"missing", std::nullopt, false, false, std::nullopt, "尚未生成运行心跳"},
      {"list", "[1,2]", false, false, std::nullopt, "运行心跳无效：心跳内容不是对象"},
      {"invalid json", "{", false, false, std::nullopt, "运行心跳无效："},
      {"no updated_at", R"({"state":"running"})", false, false, std::nullopt, "运行心跳无效："},
      {"no offset", R"({"updated_at":"2027-01-15T08:00:00"})", false, false, std::nullopt,
       "运行心跳无效："},
      {"not a time", R"({"updated_at":"soon"})", false, false, std::nullopt, "运行心跳无效："},
  };
  EXPECT_EQ(kDefaultStaleAfterSeconds, 35.0);  // the default the rows are written for
  for (const auto& test_case : cases) {
    const auto path = dir / (test_case.name + ".json");
    if (test_case.content) {
      testing::write_file(path, *test_case.content);
    }
    const Json result = read_runtime_health(path, kDefaultStaleAfter, clock);
    EXPECT_EQ(result["available"], test_case.available) << test_case.name;
    EXPECT_EQ(result["fresh"], test_case.fresh) << test_case.name;
    if (test_case.age_seconds) {
      EXPECT_EQ(result["age_seconds"], *test_case.age_seconds) << test_case.name;
      EXPECT_FALSE(result.contains("reason")) << test_case.name;
    } else {
      ASSERT_TRUE(result["reason"].is_string()) << test_case.name;
      EXPECT_EQ(result["reason"].get<std::string>().rfind(test_case.reason_prefix, 0), 0u)
          << test_case.name << ": " << result["reason"];
      // An unusable record yields exactly available, fresh and reason; nothing from the file's
      // content is passed on.
      EXPECT_EQ(result.size(), 3u) << test_case.name;
    }
  }
}

TEST(ReadRuntimeHealth, KeepsTheRecordAndRoundsAgeToOneDecimal) {
  testing::TempDir dir;
  FakeClock clock;
  testing::write_file(dir / "h.json", R"({"state":"idle","pid":7,"updated_at":")" +
                                          time_text::local_iso(clock.wall) + "\"}");
  // Moved after the file is written, so the record is 12.345 s old when read and the age is
  // reported as 12.3.
  clock.wall += 12'345ms;
  const Json result = read_runtime_health(dir / "h.json", 35s, clock);
  EXPECT_EQ(result["state"], "idle");
  EXPECT_EQ(result["pid"], 7);
  EXPECT_EQ(result["age_seconds"], 12.3);
}

// A writer killed before its rename left a temporary; the next writer of the same heartbeat
// removes it once it is older than any write, and leaves fresh ones and other files' alone.
TEST(RuntimeHeartbeat, StartingRemovesItsOwnStaleTemporaries) {
  testing::TempDir dir;
  const auto file_now = std::filesystem::file_time_type::clock::now();
  // Makes a temporary under the name a writer would choose for that target, then sets its
  // modification time back by the given age.
  const auto temporary = [&](std::string_view target, std::chrono::minutes age) {
    const auto path = dir / platform::unique_temp_name(target);
    testing::write_file(path, "{}");
    std::filesystem::last_write_time(path, file_now - age);
    return path;
  };
  const auto stale = temporary("monitor_health.json", std::chrono::minutes(60));
  const auto fresh = temporary("monitor_health.json", std::chrono::minutes(0));
  const auto other = temporary("pipeline_health.json", std::chrono::minutes(60));
  FakeClock clock;
  RuntimeHeartbeat heartbeat(dir / "monitor_health.json", "monitor", 2s, nullptr, clock);
  heartbeat.start();
  heartbeat.stop();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST(RuntimeHeartbeat, WritesTheRecordWithSupplierDetailsOnTop) {
  testing::TempDir dir;
  FakeClock clock;
  // The requested 500 ms is below the shortest interval the heartbeat accepts, so it reports 2.0
  // s.
  RuntimeHeartbeat heartbeat(
      dir / "monitor_health.json", "monitor", 500ms,
      [] {
        return Json{{"queue", "supplied"}, {"processing_enabled", true}};
      },
      clock);
  EXPECT_EQ(heartbeat.interval_seconds(), 2.0);
  // Details build up over updates and the supplier is merged last: anchor_room_id from the first
  // update survives the second, segment is added, and the supplier's queue replaces "from update".
  heartbeat.update("detecting", Json{{"queue", "from update"}, {"anchor_room_id", "42"}});
  heartbeat.update("recording", Json{{"segment", 3}});

  const Json record = utils::read_json(dir / "monitor_health.json");
  EXPECT_EQ(record["schema_version"], 1);
  EXPECT_EQ(record["component"], "monitor");
  EXPECT_EQ(record["pid"], ::getpid());
  EXPECT_EQ(record["state"], "recording");
  EXPECT_EQ(record["started_at"], time_text::local_iso(clock.wall));
  EXPECT_EQ(record["updated_at"], time_text::local_iso(clock.wall));
  EXPECT_EQ(record["monotonic_seconds"], 12345.678);
  EXPECT_EQ(record["details"], (Json{{"queue", "supplied"},
                                     {"anchor_room_id", "42"},
                                     {"segment", 3},
                                     {"processing_enabled", true}}));
  // Looking values up by name would not notice a reordering, so the order of the keys in the file
  // is compared separately.
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schema_version", "component", "pid", "state", "started_at",
                                      "updated_at", "monotonic_seconds", "details"}));
}

TEST(RuntimeHeartbeat, FailingSupplierStillWritesWithItsMessage) {
  testing::TempDir dir;
  // A throwing supplier costs its own details alone: the record is still written, with the
  // exception's text under details_supplier_error.
  RuntimeHeartbeat heartbeat(dir / "h.json", "segment_pipeline", 10s,
                             []() -> Json { throw std::runtime_error("队列快照失败"); });
  heartbeat.update("running", Json{{"workers", 2}});
  const Json record = utils::read_json(dir / "h.json");
  EXPECT_EQ(record["details"], (Json{{"workers", 2}, {"details_supplier_error", "队列快照失败"}}));
}

TEST(RuntimeHeartbeat, UpdateReportsWriteErrorsWhileStopSwallowsThem) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "taken.json");  // a folder where the file belongs
  RuntimeHeartbeat heartbeat(dir / "taken.json", "monitor");
  // A direct update throws to its caller, who can react. The writer thread has no caller, and an
  // exception leaving a thread function would end the process, so the same failure must stay
  // inside after start.
  EXPECT_ANY_THROW(heartbeat.update("running"));
  heartbeat.start();
  EXPECT_NO_THROW(heartbeat.stop());
}

TEST(RuntimeHeartbeat, WriterThreadWritesAtOnceUnderItsNameAndStopsTwice) {
  testing::TempDir dir;
  const auto path = dir / "monitor_health.json";
  RuntimeHeartbeat heartbeat(path, "monitor");
  heartbeat.start();
  heartbeat.start();  // already running: no second writer
  EXPECT_EQ(wait_for_record(path)["state"], "starting");

  // Linux keeps at most 15 characters of a thread name. "vosket-~monitor" is exactly 15, while the
  // full "vosket-heartbeat-monitor" has 24, so the kernel has to be asked for the short form. A
  // count of 1 also proves that the second start added no thread.
  EXPECT_EQ(writer_threads_named("vosket-~monitor"), 1);

  heartbeat.stop();
  // No thread is running any more, yet this call still replaces the recorded state with its own.
  heartbeat.stop("stopping");
  const Json health = read_runtime_health(path);
  EXPECT_EQ(health["state"], "stopping");
  EXPECT_EQ(health["available"], true);
  EXPECT_EQ(health["fresh"], true);

  heartbeat.start();  // a stopped writer can be started again
  heartbeat.stop();
  EXPECT_EQ(utils::read_json(path)["state"], "stopped");
}

TEST(RuntimeHeartbeat, StopFromTheWriterThreadItselfDoesNotDeadlock) {
  testing::TempDir dir;
  std::promise<void> stopped;
  RuntimeHeartbeat* self = nullptr;
  RuntimeHeartbeat heartbeat(dir / "h.json", "monitor", 10s, [&]() -> Json {
    // The thread check leaves supplier calls from other threads alone. self is cleared before stop
    // runs, so a supplier call made from within stop returns an empty object instead of stopping
    // again.
    if (platform::current_thread_name() == "vosket-heartbeat-monitor" && self != nullptr) {
      std::exchange(self, nullptr)->stop("stopped_by_supplier");
      stopped.set_value();
    }
    return Json::object();
  });
  // Set before start, because the writer thread may call the supplier immediately.
  self = &heartbeat;
  heartbeat.start();
  stopped.get_future().wait();
  // The writer thread goes on with the write it was in when the supplier stopped it; only
  // once it has ended is the file final.
  ASSERT_TRUE(
      testing::eventually([] { return writer_threads_named("vosket-~monitor") == 0; }, 60s, 5ms));
  EXPECT_EQ(utils::read_json(dir / "h.json")["state"], "stopped_by_supplier");
}

TEST(RuntimeHeartbeat, DestructionNeverWaitsForAStuckWriterThread) {
  testing::TempDir dir;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Only the first supplier call blocks, so a later one, such as for a final write, returns at
  // once. The flag and the entered promise are captured by reference, which is why the test must
  // outlast the writer thread.
  bool first_call = true;
  auto heartbeat =
      std::make_unique<RuntimeHeartbeat>(dir / "h.json", "monitor", 10s, [&, released]() -> Json {
        if (std::exchange(first_call, false)) {
          entered.set_value();
          released.wait();
        }
        return Json::object();
      });
  heartbeat->start();
  entered.get_future().wait();
  // Destroyed on a thread of its own, so a destructor that joined the stuck thread shows as a
  // failure here instead of a test that never ends.
  auto destroyed = std::async(std::launch::async, [&heartbeat] { heartbeat.reset(); });
  EXPECT_EQ(destroyed.wait_for(30s), std::future_status::ready);
  // The destructor has returned while the writer thread is still stuck in the supplier.
  EXPECT_EQ(writer_threads_named("vosket-~monitor"), 1);
  // Reached even when the checks above failed, since they do not abort the test; both the
  // destructor and the stuck thread can then finish.
  release.set_value();
  destroyed.wait();
  // The thread left behind still finishes its write; let it end before this test's folder
  // and the process go away under it.
  EXPECT_TRUE(
      testing::eventually([] { return writer_threads_named("vosket-~monitor") == 0; }, 60s, 5ms));
}

}  // namespace
}  // namespace vosketra::runtime_health
