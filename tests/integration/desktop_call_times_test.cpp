// The real window's calls against the stand-in API's answers while the page animates: a slow
// status read holds up none of the others. Told by the order in which the answers reach the page,
// not by how long they took: a call held up behind the slow one comes after it, one that is not
// comes seconds before it however busy the machine is.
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
// Near the shell's own 4 s limit on a status read; the read ends then at the latest, answered
// or not.
constexpr int kSlowStatusMs = 3500;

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
    const rounds = [];
    for (let i = 0; i < 3; i++) {
      const order = [];
      const start = performance.now();
      let status = 0;
      const timed = async (name, command, args) => {
        try {
          await bridge.invoke(command, args);
        } catch (error) {
          // A read the shell gave up on is an answer too.
        }
        order.push(name);
        if (name === "status") status = performance.now() - start;
      };
      await Promise.all([
        timed("status", "backend_status", null),
        timed("alive", "backend_alive", null),
        timed("session", "backend_get", {path: "/api/account/session-status", params: {}}),
      ]);
      rounds.push({order, status});
    }
    return rounds;
  )JS");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  ASSERT_EQ(answer["value"].size(), 3U);
  for (const json& round : answer["value"]) {
    SCOPED_TRACE(round.dump());
    // The slow read was slow; the other two answered while it was still out.
    EXPECT_GE(round["status"].get<double>(), kSlowStatusMs);
    ASSERT_EQ(round["order"].size(), 3U);
    EXPECT_EQ(round["order"][2], "status");
  }
}

}  // namespace
}  // namespace vosketra
