// A fixture for the modules that ask the chat model with the user's own key (analysis,
// correction, quality-mode planning): a temporary folder, a private credential home, a key in
// the environment, the fake chat service, scripted time and a captured log. One test thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "base/logging.hpp"
#include "fakes/fake_chat_service.hpp"
#include "support/captured_log.hpp"
#include "support/scripted_time.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::testing {

class DirectModelTest : public ::testing::Test {
 protected:
  DirectModelTest() { std::tie(logger_, log_) = CapturedLog::make(); }

  TempDir dir_;
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_ / "xdg").string()};
  ScopedEnv key_{"DEEPSEEK_API_KEY", "sk-test-0123456789abcdefXYZ"};
  ScopedEnv desktop_{"VOSKETRA_DESKTOP", std::nullopt};
  FakeChatService service_;
  ScriptedTime time_;
  logging::Logger logger_;
  std::shared_ptr<CapturedLog> log_;
};

}  // namespace vosketra::testing
