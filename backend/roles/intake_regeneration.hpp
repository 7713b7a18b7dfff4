// The local API's regeneration of a recording's intake previews: started on a thread of its
// own so the request answers at once, at most one run per session in this process. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/json_text.hpp"
#include "base/logging.hpp"

namespace vosketra::intake_regeneration {

struct RegenerationStart {
  // What the session's review now is: `generating`, with no samples.
  Json state;
  // True when a run for this session was already under way and the request joined it.
  bool joined = false;
};

// Makes the session's three previews again on a new thread and returns at once. While a run
// for the same session is under way in this process the call joins it and starts nothing.
// Throws IntakeReviewError when the session is invalid or its previews need no regeneration;
// then nothing runs. A run that fails stores status `error` with its reason. `finished` is
// called on the run's thread after the run, whatever its outcome; it must not throw.
RegenerationStart start_regeneration(const std::filesystem::path& recordings,
                                     const Json& session_value, std::shared_ptr<const Json> config,
                                     logging::Logger logger, std::function<void()> finished);

// Runs `decide` (the seller's decision on the session) unless a run for the session is under
// way in this process, which would store its new samples over the decision: then throws
// IntakeReviewError "录播确认样片尚未准备完成" and runs nothing. No run starts meanwhile.
Json decide_unless_regenerating(const std::filesystem::path& recordings, const Json& session_value,
                                const std::function<Json()>& decide);

}  // namespace vosketra::intake_regeneration
