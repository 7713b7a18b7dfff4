// A logger that keeps its records in memory, for tests that check what a module logged.
// Thread-safe (spdlog base_sink with a mutex).
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vosketra::testing {

class CapturedLog : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Record = std::pair<spdlog::level::level_enum, std::string>;

  // A logger writing only into this sink, at every level.
  static std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<CapturedLog>> make() {
    auto sink = std::make_shared<CapturedLog>();
    auto logger = std::make_shared<spdlog::logger>("captured", sink);
    logger->set_level(spdlog::level::trace);
    return {logger, sink};
  }

  std::vector<Record> records() {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    records_.emplace_back(message.level,
                          std::string(message.payload.data(), message.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

}  // namespace vosketra::testing
