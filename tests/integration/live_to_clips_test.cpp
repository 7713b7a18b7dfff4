// The main road as a seller meets it, on loopback fakes only: a supervisor records a live room,
// the seller accepts the intake review, and every recorded segment becomes checked final clips
// with burned-in subtitles that wait in publish.json for the seller's acceptance (cloud mode).
#include <gtest/gtest.h>

#include <chrono>

#include "capture/session_state.hpp"
#include "clips/quality_control.hpp"
#include "config/account_session.hpp"
#include "config/config.hpp"
#include "config/task_store.hpp"
#include "config/utils.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_live_site.hpp"
#include "review/intake_review.hpp"
#include "roles/processing_queue.hpp"
#include "roles/service.hpp"
#include "roles/task_queue.hpp"
#include "support/backend_roots.hpp"
#include "support/eventually.hpp"
#include "support/scripted_clip_answers.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeLiveSite;
using testing::FakeMediaSpec;
using testing::RecordedCloudRequest;
using testing::ScopedEnv;

constexpr int kSegmentSeconds = 65;
constexpr double kLiveSeconds = 130;

class LiveToClips : public testing::BackendRootsTest {
 protected:
  LiveToClips() { account_session::save_session(cloud_.sign_in("seller-1")); }
  ~LiveToClips() override {
    if (supervisor_ && supervisor_->terminate()) {
      supervisor_->wait_for(60s);
    }
  }

  platform::ChildProcess spawn(const std::string& role, const std::string& search_path) {
    return testing::spawn_logged({VOSKETRA_BACKEND_PATH, role}, root_.path(), root_.path(),
                                 testing::environment_with_path(search_path));
  }

  // The first start writes the configuration and stops at the missing tools; the
  // test then sets the room, short segments and a small canvas.
  Json prepare_config() {
    fs::create_directories(root_ / "no-tools");
    spawn("monitor", (root_ / "no-tools").string()).wait_for(120s);
    Json config = utils::read_json(data_ / "config.json");
    testing::record_fake_room(config, kSegmentSeconds, 30);
    config["monitor"]["check_interval_seconds"] = 2;
    config["monitor"]["error_retry_seconds"] = 1;
    config["recording"]["recheck_best_stream_after_segment"] = false;
    config["output"]["width"] = 180;
    config["output"]["height"] = 320;
    config["output"]["fps"] = 20;
    config["quality_control"]["minimum_file_size_mb"] = 0.01;
    utils::write_json(data_ / "config.json", config);
    config = config::load_config(data_ / "config.json");
    paths_ = utils::get_project_paths(config);
    return config;
  }

  std::optional<fs::path> pending_session() const {
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(paths_.recordings, error)) {
      if (entry.path().filename() == intake_review::kStateFileName &&
          utils::read_optional_json_object(entry.path()).value("status", "") == "pending") {
        return entry.path().parent_path();
      }
    }
    return std::nullopt;
  }

  std::string logs() const {
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(paths_.logs, error)) {
      if (entry.is_regular_file()) {
        text += testing::read_file(entry.path());
      }
    }
    return text + testing::read_file(root_ / "err.log");
  }

  ScopedEnv supervisor_pid_env_{"VOSKETRA_SUPERVISOR_PID", std::nullopt};
  ScopedEnv api_port_env_{"VOSKETRA_API_PORT", "0"};
  testing::FakeCloud cloud_;
  testing::LocalCloudEnv cloud_env_{cloud_};
  FakeLiveSite site_;
  testing::LocalSiteEnv site_env_{site_};
  utils::ProjectPaths paths_;
  std::optional<platform::ChildProcess> supervisor_;
};

TEST_F(LiveToClips, ARecordedLiveSessionBecomesCheckedClipsWaitingForTheSeller) {
  const Json config = prepare_config();
  testing::script_clip_answers(cloud_);
  const std::string live = site_.add_live_flv("room", FakeMediaSpec{.seconds = kLiveSeconds});
  site_.set_live_page("9001", FakeLiveSite::live_page_with({site_.url(live)}));

  // The first start left the installation paused; the seller has set it up since.
  fs::remove(data_ / "runtime" / service::kPauseName);
  supervisor_ = spawn("supervise", platform::environment_snapshot()["PATH"]);
  std::optional<fs::path> session;
  ASSERT_TRUE(testing::eventually([&] { return (session = pending_session()).has_value(); }, 240s))
      << logs();
  // The room ends with this stream: later looks at the page find it offline.
  testing::FakeReply offline;
  offline.body = "<html>还没有开播</html>";
  site_.set_live_page("9001", offline);
  site_.set_room_api("9001", FakeLiveSite::room_api_reply(4, Json()));
  intake_review::decide_intake_review(paths_.recordings, session->string(), "accepted", config, "",
                                      "测试产品", "");

  task_store::TaskStore store(task_queue::task_database_path(config));
  auto finished = [&] {
    const Json record = utils::read_optional_json_object(*session / "session.json");
    if (record.value("status", "") == "recording" || record.value("status", "") == "starting") {
      return false;
    }
    const auto rows = store.for_session(*session);
    return rows.size() >= 2 && std::all_of(rows.begin(), rows.end(), [](const Json& row) {
             return row.value("status", "") == "completed" || row.value("status", "") == "failed";
           });
  };
  ASSERT_TRUE(testing::eventually(finished, 420s)) << logs();

  const Json publish = utils::read_json(*session / "publish.json");
  std::size_t waiting = 0;
  for (const Json& row : store.for_session(*session)) {
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["status"], "completed");
    const fs::path segment = row["source"].get<std::string>();
    const fs::path processed = *session / "processed" / segment.stem();
    const Json status = utils::read_json(processed / processing_queue::kSegmentStatusName);
    EXPECT_EQ(status["stage"], "completed");
    EXPECT_EQ(status["published_videos"], 0);
    EXPECT_GE(status["durable_final_videos"].get<int>(), 1);
    EXPECT_EQ(status["quality_passed_videos"], status["durable_final_videos"]);
    EXPECT_EQ(status["cleanup_status"], "disabled");
    const fs::path clips = *session / "clips" / segment.stem();
    const auto finals = quality_control::find_final_metadata(clips);
    ASSERT_FALSE(finals.empty());
    for (const fs::path& final_record : finals) {
      const Json record = utils::read_json(final_record);
      EXPECT_EQ(record["status"], "completed");
      EXPECT_GT(record["subtitle_count"].get<int>(), 0);
      EXPECT_TRUE(fs::exists(record["output_video"].get<std::string>()));
      EXPECT_EQ(utils::read_json(quality_control::qc_path_for_metadata(final_record))["status"],
                "passed");
      for (const Json& result : publish["results"]) {
        if (result.value("metadata", "") == final_record.string()) {
          EXPECT_EQ(result["status"], "waiting_review");
          ++waiting;
        }
      }
    }
  }
  EXPECT_GE(waiting, 2u);
  const Json pipeline = utils::read_json(*session / session_state::kPipelineFileName);
  EXPECT_NE(pipeline.dump().find("completed"), std::string::npos) << pipeline.dump(2);
  EXPECT_FALSE(cloud_.requests_for("POST", "/v1/ai/transcribe").empty());
  EXPECT_FALSE(cloud_.requests_for("POST", "/v1/ai/opening-review").empty());
}

}  // namespace
}  // namespace vosketra
