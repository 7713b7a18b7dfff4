// Encoding three previews of a long recording takes longer than any client waits for one
// answer (about half a minute for 1080p, up to minutes), so the request only starts the work;
// the user follows it through the intake review's own state.
#include "roles/intake_regeneration.hpp"

#include <mutex>
#include <set>
#include <thread>

#include "review/intake_review.hpp"
#include "roles/api_client_input.hpp"
#include "vosketra/platform/thread_name.hpp"

namespace vosketra::intake_regeneration {
namespace {

namespace fs = std::filesystem;

std::mutex& running_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<fs::path>& running_sessions() {
  static std::set<fs::path> sessions;
  return sessions;
}

Json generating_state(const fs::path& session) {
  return Json{
      {"status", intake_review::intake_status_text(intake_review::IntakeStatus::generating)},
      {"session", session.string()},
      {"samples", Json::array()}};
}

// What the run stores when a folder of the session was swapped for a link while it ran: the
// request's own refusal.
constexpr std::string_view kSwappedSessionMessage = "录播会话目录无效";

// Every read and write of the run, its samples included, goes through the folders held from
// the recordings root down and never leaves it.
void regenerate(const fs::path& session, const Json& config, const logging::Logger& logger) {
  std::string failure;
  try {
    local_api::within_recordings(config, kSwappedSessionMessage, [&] {
      intake_review::ensure_intake_review(session, config, logger, {.force = true});
      return Json();
    });
    return;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (logger) {
    logger->error("录播确认样片重新生成失败：{} | {}", session.filename().string(), failure);
  }
  try {
    local_api::within_recordings(config, kSwappedSessionMessage, [&] {
      intake_review::record_regeneration_failure(session, failure);
      return Json();
    });
  } catch (const std::exception& unrecorded) {
    if (logger) {
      logger->error("无法记录样片生成失败：{}", unrecorded.what());
    }
  }
}

}  // namespace

RegenerationStart start_regeneration(const fs::path& recordings, const Json& session_value,
                                     std::shared_ptr<const Json> config, logging::Logger logger,
                                     std::function<void()> finished) {
  const fs::path session = intake_review::resolve_review_session(recordings, session_value);
  std::lock_guard<std::mutex> lock(running_mutex());
  if (running_sessions().count(session) > 0) {
    return {generating_state(session), true};
  }
  intake_review::reset_intake_review(recordings, session_value);
  running_sessions().insert(session);
  try {
    std::thread([session, config = std::move(config), logger = std::move(logger),
                 finished = std::move(finished)] {
      platform::set_current_thread_name("vosket-intake-regen");
      regenerate(session, *config, logger);
      {
        std::lock_guard<std::mutex> done(running_mutex());
        running_sessions().erase(session);
      }
      if (finished) {
        finished();
      }
    }).detach();
  } catch (...) {
    running_sessions().erase(session);
    throw;
  }
  return {generating_state(session), false};
}

Json decide_unless_regenerating(const fs::path& recordings, const Json& session_value,
                                const std::function<Json()>& decide) {
  const fs::path session = intake_review::resolve_review_session(recordings, session_value);
  std::lock_guard<std::mutex> lock(running_mutex());
  if (running_sessions().count(session) > 0) {
    throw intake_review::IntakeReviewError("录播确认样片尚未准备完成");
  }
  return decide();
}

}  // namespace vosketra::intake_regeneration
