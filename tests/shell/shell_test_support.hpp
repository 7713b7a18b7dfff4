// Helpers shared by the shell command tests: a state over a temporary data root, and an HTTP
// client stand-in that records requests and answers or fails as scripted.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/shell/command_support.hpp"
#include "desktop/shell/shell_http.hpp"

namespace vosketra::testing {

// Answers each request with the first scripted outcome (a response, or a transport failure
// when `fail` is set), else with `fallback`; records what it was asked.
class ScriptedHttpClient : public shell::HttpClient {
 public:
  struct Outcome {
    shell::HttpResponse response;
    bool fail = false;
    bool timed_out = false;
    std::string description = "scripted failure";
  };

  shell::HttpResponse send(const shell::HttpRequest& request) override {
    const Outcome outcome = next(request);
    if (outcome.fail) {
      throw shell::HttpRequestError(outcome.description, outcome.timed_out
                                                             ? shell::RequestFailure::timeout
                                                             : shell::RequestFailure::other);
    }
    return outcome.response;
  }
  void download(const shell::HttpRequest& request, const shell::ChunkSink& sink) override {
    const Outcome outcome = next(request);
    if (outcome.fail) {
      throw shell::HttpRequestError(outcome.description, outcome.timed_out
                                                             ? shell::RequestFailure::timeout
                                                             : shell::RequestFailure::other);
    }
    for (const auto& chunk : chunks) {
      sink(chunk, declared_total);
    }
  }

  static Outcome timeout() { return Outcome{{}, true, true, "Timeout was reached"}; }
  static Outcome refused() { return Outcome{{}, true, false, "Couldn't connect to server"}; }
  static Outcome answer(long status, std::string body) {
    return Outcome{{status, std::move(body)}, false, false, ""};
  }

  std::deque<Outcome> script;
  Outcome fallback = refused();
  std::vector<shell::HttpRequest> requests;
  // What download() streams.
  std::vector<std::string> chunks;
  std::optional<std::uint64_t> declared_total;

 private:
  Outcome next(const shell::HttpRequest& request) {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
    if (script.empty()) {
      return fallback;
    }
    Outcome outcome = script.front();
    script.pop_front();
    return outcome;
  }
  std::mutex mutex_;
};

// The message of the ShellError `action` throws; "" when it throws none.
template <typename Action>
std::string shell_error_of(Action action) {
  try {
    action();
  } catch (const shell::ShellError& error) {
    return error.what();
  }
  return "";
}

}  // namespace vosketra::testing
