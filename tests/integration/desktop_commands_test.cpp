// The page's commands in the real window: a call made in the page reaches the local API (a
// loopback stand-in the shell's readiness probe accepts) and its answer, or its one error
// text, reaches the page.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fake_local_api.hpp"
#include "support/desktop_driver.hpp"
#include "support/desktop_window.hpp"
#include "support/eventually.hpp"
#include "support/local_api_client.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kToken = "tok-Window-9Wd3-WW";

class DesktopCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VOSKETRA_SKIP_WITHOUT_DISPLAY();
    window_.emplace(dir_.path(), "", api_.port());
    // A backend of this release is already running: the shell finds it ready and starts none.
    api_.require_token(kToken);
    api_.write_api_json(dir_ / "data", kToken);
    window_->start();
  }

  testing::TempDir dir_;
  testing::FakeLocalApi api_;
  std::optional<testing::DesktopWindow> window_;
};

TEST_F(DesktopCommandsTest, ACallFromThePageReachesTheApiAndItsAnswerComesBack) {
  api_.set_reply("GET", "/api/review/list",
                 testing::FakeApiReply::json(200, {{"items", json::array({"第一条"})}}));
  api_.set_reply("POST", "/api/service/stop",
                 testing::FakeApiReply::json(409, {{"error", "监控正在停止，请稍候"}}));
  testing::DesktopDriver driver(dir_ / "driver");
  json calls;
  ASSERT_TRUE(testing::eventually(
      [&] {
        calls = driver.evaluate(R"JS(
          const bridge = window.vosketraBridge;
          if (!bridge) { return null; }
          const settle = (promise) => promise.then((value) => ({value}), (error) => ({error}));
          return {
            list: await settle(bridge.invoke("backend_get",
                                             {path: "/api/review/list", params: {page: "2"}})),
            stop: await settle(bridge.invoke("backend_post", {path: "/api/service/stop"})),
            refused: await settle(bridge.invoke("backend_post", {path: "/api/review/delete"})),
            status: await settle(bridge.invoke("backend_status", {})),
            runtime: await settle(bridge.invoke("backend_runtime", {})),
            media: await settle(bridge.invoke("backend_media_url", {path: "/媒体/a b.mp4"})),
          };
        )JS");
        return calls["ok"] == true && calls["value"].is_object();
      },
      std::chrono::seconds(180)))
      << calls.dump() << "\n"
      << testing::read_file(dir_ / "shell.err.log");

  const json& value = calls["value"];
  EXPECT_EQ(value["list"], json({{"value", {{"items", json::array({"第一条"})}}}}));
  EXPECT_EQ(value["stop"], json({{"error", "监控正在停止，请稍候"}}));
  EXPECT_EQ(value["refused"], json({{"error", "不支持的写入操作"}}));
  EXPECT_EQ(value["status"]["value"]["app"]["version"], "1.1.1");
  EXPECT_EQ(value["runtime"]["value"]["api_base_url"],
            "http://127.0.0.1:" + std::to_string(api_.port()));
  EXPECT_EQ(value["runtime"]["value"]["backend_pid"], nullptr) << "a ready backend was found";
  // The media address carries its own credential, never the token, and the API takes it.
  const std::string origin = "http://127.0.0.1:" + std::to_string(api_.port());
  const std::string media = value["media"]["value"].get<std::string>();
  EXPECT_EQ(media.rfind(origin + "/api/media?path=%2F%E5%AA%92%E4%BD%93%2Fa+b.mp4&expires=", 0), 0u)
      << media;
  EXPECT_EQ(media.find(kToken), std::string::npos);
  api_.set_reply("GET", "/api/media", testing::FakeApiReply::text(200, "video", "video/mp4"));
  EXPECT_EQ(testing::http_get(api_.port(), media.substr(origin.size())).body, "video");

  const auto list = api_.requests_for("/api/review/list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].raw_target, "/api/review/list?page=2");
  EXPECT_EQ(list[0].header("X-Vosket-Token"), kToken);
  EXPECT_TRUE(api_.requests_for("/api/review/delete").empty());
  // The token never reaches the page, and no log line carries it.
  EXPECT_EQ(testing::read_file(dir_ / "shell.err.log").find(kToken), std::string::npos);
  EXPECT_EQ(testing::read_file(dir_ / "shell.out.log").find(kToken), std::string::npos);
}

}  // namespace
}  // namespace vosketra
