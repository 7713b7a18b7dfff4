// The real window's calls timed against the stand-in API's answers: a call reaches the page within
// a second of the API's answer while the page animates, and a slow one holds up none of the
// others.
#include <gtest/gtest.h>

#include "fakes/fake_local_api.hpp"
#include "support/desktop_driver.hpp"
#include "support/desktop_window.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vosketra {
namespace {

using nlohmann::json;
using testing::FakeApiReply;

constexpr const char* kToken = "tok-Times-7Hq2-CT";
constexpr int kSlowStatusMs = 2500;  // within the shell's own limit on a status read

FakeApiReply delayed(FakeApiReply reply, int ms) {
  reply.delay = std::chrono::milliseconds(ms);
  return reply;
}

TEST(DesktopCallTimesTest, ASlowStatusReadHoldsUpNeitherTheLivenessAnswerNorTheSessionCheck) {
  VOSKETRA_SKIP_WITHOUT_DISPLAY();
  testing::TempDir dir;
  testing::FakeLocalApi api;
  api.require_token(kToken);
  api.write_api_json(dir / "data", kToken);
  api.set_reply("GET", "/api/account/session-status",
                FakeApiReply::json(200, {{"active", true}, {"superseded", false}}));
  testing::DesktopWindow window(dir.path(), "", api.port());
  // Composited as the seller's window is: an animating page then sends the window a frame at
  // every turn of its loop.
  window.environment().erase("WEBKIT_DISABLE_COMPOSITING_MODE");
  window.start();
  testing::DesktopDriver driver(dir / "driver");
  ASSERT_TRUE(testing::eventually(
      [&] {
        const json ready = driver.evaluate(
            "return Boolean(window.vosketraBridge) && document.readyState === 'complete';");
        return ready["ok"] == true && ready["value"] == true;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(250)));
  // From now on the status read takes the API seconds; the other routes answer at once.
  api.set_reply("GET", "/api/status",
                delayed(FakeApiReply::json(200, {{"app", {{"version", "1.1.1"}}},
                                                 {"service", {{"running", true}}}}),
                        kSlowStatusMs));

  // Three rounds, each the page's three calls issued together, as its polls do, while a spinner
  // turns as it does while clips are made: the window repaints at every frame.
  const json answer = driver.evaluate(R"JS(
    const spinner = document.createElement("span");
    spinner.className = "spinner";
    spinner.style.cssText = "position: fixed; top: 40px; left: 40px;";  // on screen, not below the fold
    document.body.appendChild(spinner);
    const bridge = window.vosketraBridge;
    const timed = async (command, args) => {
      const start = performance.now();
      await bridge.invoke(command, args);
      return performance.now() - start;
    };
    const rounds = [];
    for (let i = 0; i < 3; i++) {
      const [status, alive, session] = await Promise.all([
        timed("backend_status", null),
        timed("backend_alive", null),
        timed("backend_get", {path: "/api/account/session-status", params: {}}),
      ]);
      rounds.push({status, alive, session});
    }
    return rounds;
  )JS");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  ASSERT_EQ(answer["value"].size(), 3U);
  for (const json& round : answer["value"]) {
    SCOPED_TRACE(round.dump());
    EXPECT_GE(round["status"].get<double>(), kSlowStatusMs);
    EXPECT_LT(round["status"].get<double>(), kSlowStatusMs + 1000);
    EXPECT_LT(round["alive"].get<double>(), 1000);
    EXPECT_LT(round["session"].get<double>(), 1000);
  }
}

}  // namespace
}  // namespace vosketra
