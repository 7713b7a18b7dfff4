// A speech engine scripted per call, standing in for a local engine component (registered in
// the process under the component's name) or for a cloud engine in the fallback tests.
// Belongs to one test thread; the shared script may be read after the engine is gone.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "speech/speech_engine.hpp"
#include "speech/transcriber.hpp"

namespace vosketra::testing {

// What the engine does, shared with the test: each call takes the next step (or `otherwise`
// when none is left) and records its audio and options.
struct EngineScript {
  using Step = std::function<Json()>;  // returns the result or throws
  std::deque<Step> steps;
  Step otherwise = [] {
    return Json{{"text", ""}, {"segments", Json::array()}, {"language", "zh"}};
  };
  std::vector<std::filesystem::path> audios;
  std::vector<Json> options;
  int releases = 0;
  int loads = 0;
};

class ScriptedEngine : public speech_engine::SpeechEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<EngineScript> script) : script_(std::move(script)) {}
  Json transcribe(const std::filesystem::path& audio, const Json& options) override {
    script_->audios.push_back(audio);
    script_->options.push_back(options);
    if (script_->steps.empty()) {
      return script_->otherwise();
    }
    auto step = std::move(script_->steps.front());
    script_->steps.pop_front();
    return step();
  }
  void release(const logging::Logger&) override { ++script_->releases; }

 private:
  std::shared_ptr<EngineScript> script_;
};

// Installs a scripted local engine component under `name` for the scope.
class ScopedLocalEngine {
 public:
  ScopedLocalEngine(std::string name, std::shared_ptr<EngineScript> script,
                    std::string version = "9.9.9-fake")
      : name_(std::move(name)) {
    transcriber::LocalEngineComponent component;
    component.version = std::move(version);
    component.load = [script](const transcriber::LocalEngineSettings&) {
      ++script->loads;
      return std::make_unique<ScriptedEngine>(script);
    };
    transcriber::register_local_engine(name_, std::move(component));
  }
  ~ScopedLocalEngine() { transcriber::unregister_local_engine(name_); }
  ScopedLocalEngine(const ScopedLocalEngine&) = delete;
  ScopedLocalEngine& operator=(const ScopedLocalEngine&) = delete;

 private:
  std::string name_;
};

}  // namespace vosketra::testing
