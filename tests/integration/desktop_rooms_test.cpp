// The real window follows a room's record: when what the runtime folder's record of a room says
// changes, the shell tells the page and the page asks for the status at once, instead of at its
// next poll. The page here shows a paused backend, which it asks after once a minute; the room's
// change must reach it long before that poll is due.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/room_state.hpp"
#include "fakes/fake_local_api.hpp"
#include "support/desktop_driver.hpp"
#include "support/desktop_window.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeApiReply;

constexpr const char* kToken = "tok-Rooms-5Ra1-RW";
// The page's own question while monitoring is paused; the room's change must come well before.
constexpr auto kPausedPoll = std::chrono::seconds(60);
constexpr auto kWellBefore = std::chrono::seconds(45);

// The front end's base snapshot with one room in the state given.
nlohmann::ordered_json snapshot_with_room(const std::string& state, bool recording) {
  std::ifstream in(fs::path(VOSKETRA_SOURCE_DIR) / "desktop/ui/src/testing/fixtures/status.json");
  auto snapshot = nlohmann::ordered_json::parse(in);
  snapshot["app"]["version"] = "1.1.1";  // this build's, which the shell checks
  const auto& anchor = snapshot["anchors"][0];
  nlohmann::ordered_json room = {{"room_id", anchor["room_id"]},
                                 {"anchor_name", anchor["name"]},
                                 {"state", state},
                                 {"since", "2026-03-02T09:05:33+08:00"},
                                 {"reason", ""},
                                 {"failures", 0},
                                 {"retry_at", ""}};
  snapshot["service"]["paused"] = !recording;
  snapshot["service"]["monitor_running"] = recording;
  snapshot["service"]["rooms"] = nlohmann::ordered_json::array({room});
  nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
  if (recording) {
    sessions.push_back({{"session", "/media/recordings/晓雨直播间/2026-03-02/2026-03-02_09-05-33"},
                        {"session_id", "2026-03-02_09-05-33"},
                        {"status", "recording"},
                        {"started_at", "2026-03-02T09:05:33+08:00"},
                        {"anchor_name", anchor["name"]},
                        {"segment_count", 1}});
  }
  snapshot["recording"] = {
      {"active", recording}, {"count", sessions.size()}, {"sessions", sessions}};
  return snapshot;
}

std::string headline(testing::DesktopDriver& driver) {
  const json reply = driver.evaluate(
      "const h = document.querySelector('.hero h2'); return h ? h.textContent : null;");
  return reply["ok"] == true && reply["value"].is_string() ? reply["value"].get<std::string>() : "";
}

TEST(DesktopRoomsTest, ARoomsChangeReachesThePageWithoutWaitingForItsPoll) {
  VOSKETRA_SKIP_WITHOUT_DISPLAY();
  testing::TempDir dir;
  testing::FakeLocalApi api;
  api.require_token(kToken);
  api.write_api_json(dir / "data", kToken);
  api.set_reply("GET", "/api/status", FakeApiReply::json(200, snapshot_with_room("paused", false)));
  api.set_reply("GET", "/api/account/session-status",
                FakeApiReply::json(200, {{"active", true}, {"superseded", false}}));
  testing::DesktopWindow window(dir.path(), "", api.port());
  window.start();
  testing::DesktopDriver driver(dir / "driver");
  ASSERT_TRUE(testing::eventually([&] { return headline(driver) == "自动监控已暂停"; },
                                  std::chrono::seconds(60), std::chrono::milliseconds(250)))
      << driver.evaluate("return document.body.innerText.slice(0, 600);").dump();
  const auto asked_before = api.requests_for("/api/status").back().received;

  // The room's monitor starts recording: its record says so, and so does the API from now on.
  api.set_reply("GET", "/api/status",
                FakeApiReply::json(200, snapshot_with_room("recording", true)));
  room_state::RoomState record;
  record.room_id = "700000001";
  record.state = room_state::State::recording;
  record.pid = ::getpid();
  const auto written = std::chrono::steady_clock::now();
  room_state::write_room_state(dir / "data" / "runtime", record);

  ASSERT_TRUE(testing::eventually([&] { return headline(driver) == "正在录制 1 场直播"; },
                                  kWellBefore, std::chrono::milliseconds(100)));
  // Asked because of the change, not by the poll: the question came after the record was written
  // and long before the page's minute was up.
  std::optional<std::chrono::steady_clock::time_point> asked;
  for (const auto& request : api.requests_for("/api/status")) {
    if (request.received >= written) {
      asked = request.received;
      break;
    }
  }
  ASSERT_TRUE(asked);
  EXPECT_LT(*asked, asked_before + kPausedPoll);
  driver.snapshot("room-recording");
}

}  // namespace
}  // namespace vosketra
