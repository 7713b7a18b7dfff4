// The local API's review routes: the review list and item, the review actions and batches,
// the background rerender, and the session's sample check. Registered once by
// default_routes(); handlers run on the request threads, a rerender on its own thread.

#include <cmath>
#include <thread>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "config/utils.hpp"
#include "review/review.hpp"
#include "review/review_actions.hpp"
#include "review/session_acceptance.hpp"
#include "roles/api_client_input.hpp"
#include "roles/dashboard_status.hpp"
#include "roles/local_api.hpp"
#include "roles/update_protocol.hpp"
#include "vosketra/platform/process_id.hpp"
#include "vosketra/platform/thread_name.hpp"

namespace vosketra::local_api {
namespace {

namespace fs = std::filesystem;

// Serves the sessions' path check as well as the guard around the two acceptance handlers, so a
// bad session folder reads the same to the caller wherever it is caught.
constexpr std::string_view kInvalidSessionMessage = "直播会话目录无效";
// Says started, not done: the reply leaves before the render ends, so a later failure reaches the
// log and not this caller.
constexpr std::string_view kRerenderStartedMessage =
    "已开始在后台重新生成这一条，直播监控不会停止；字幕纠错会在成功后进入自动学习";

fs::path client_session(const Json& value, const Json& config) {
  return client_recordings_path(value, config, kInvalidSessionMessage);
}

// A query value that defaults when absent or blank.
std::string query_or(DashboardHandler& handler, const std::string& name, std::string fallback) {
  const auto& query = handler.request().query;
  const auto found = query.find(name);
  return found == query.end() ? fallback : found->second;
}

// Empties the snapshot cache when it leaves scope, whether the action succeeded or failed (a
// failed acceptance may already have written its state). Declared after the review-operation
// lock, so the cache is emptied while the lock is still held: the next action or listing
// never meets the answer from before this one.
class CacheEmptying {
 public:
  CacheEmptying() = default;
  // Runs during stack unwinding too, which is how an action that throws still empties the cache.
  ~CacheEmptying() { clear_cache(); }
  CacheEmptying(const CacheEmptying&) = delete;
  CacheEmptying& operator=(const CacheEmptying&) = delete;
};

// Only reads, so it takes no review operation and leaves the cache alone. The one config pointer
// serves both the path check and the read, so both go by the same settings.
Json serve_review_item(DashboardHandler& handler) {
  const auto config = handler.server().config();
  const fs::path record = client_final_record(Json(handler.query_value("metadata")), *config);
  return within_recordings(
      *config, review::kOutsideProjectMessage,
      [&] { return review::review_item_details(record, *config); }, WritesOutside::allowed);
}

// Without query parameters this gives page 1 with 24 pending items, newest first. Page numbers go
// on as JSON text, unparsed here, and the local listing keeps the items alive while the page is
// cut from them.
Json serve_review_list(DashboardHandler& handler) {
  const auto config = handler.server().config();
  const auto listing = dashboard_status::all_review_items(*config);
  return review::review_items_page(
      listing->items, Json(query_or(handler, "page", "1")),
      Json(query_or(handler, "page_size", "24")), query_or(handler, "filter", "pending"),
      query_or(handler, "guidance", "all"), query_or(handler, "sort", "newest"));
}

// The body is read before the review operation is taken, so a slow client does not hold up other
// actions. The config is fetched after it, so an action that had to wait uses the settings in
// force when it starts. Accept, delete and batch keep the same order.
Json serve_review_reject(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  const auto operation = handler.server().acquire_review_operation();
  const CacheEmptying emptying;
  const auto config = handler.server().config();
  const fs::path record = client_final_record(body_value(body, "final_metadata"), *config);
  return within_recordings(
      *config, review::kOutsideProjectMessage,
      [&] {
        return Json{{"message", "已从成品目录移出，内部文件仍保留"},
                    {"review", review::reject_review_item(record, *config)}};
      },
      WritesOutside::allowed);
}

Json serve_review_accept(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  const auto operation = handler.server().acquire_review_operation();
  const CacheEmptying emptying;
  const auto config = handler.server().config();
  const fs::path record = client_final_record(body_value(body, "final_metadata"), *config);
  return within_recordings(
      *config, review::kOutsideProjectMessage,
      [&] {
        // Returns nothing that is used here, so it stops the acceptance only by throwing. It runs
        // under the same review operation as the acceptance itself, which keeps the other actions
        // that take it from coming between the two.
        review::ensure_review_acceptance_ready(record, *config);
        return Json{
            {"message", "已确认保留这条成片"},
            {"review", review::accept_review_item(record, *config, handler.server().logger())}};
      },
      WritesOutside::allowed);
}

Json serve_review_delete(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  const auto operation = handler.server().acquire_review_operation();
  const CacheEmptying emptying;
  const auto config = handler.server().config();
  const fs::path record = client_final_record(body_value(body, "final_metadata"), *config);
  return within_recordings(
      *config, review::kOutsideProjectMessage,
      [&] {
        return Json{{"message", "最终成片已删除，原始直播素材仍保留"},
                    {"review", review::delete_review_item(record, *config)}};
      },
      WritesOutside::allowed);
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// an action is added. Removal leaves the switch and takes the final return.
std::string_view batch_word(review::BatchAction action) {
  switch (action) {
    case review::BatchAction::accept:
      return "确认保留";
    case review::BatchAction::reject:
      return "淘汰";
    case review::BatchAction::remove:
      break;
  }
  return "删除";
}

// Works in passes: all paths are checked, then readiness if the action is acceptance, and only
// then are clips changed one by one. The first two passes refuse the whole batch; in the last,
// failures are counted and reported beside the successes.
Json serve_review_batch(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  const auto operation = handler.server().acquire_review_operation();
  const CacheEmptying emptying;
  const auto config = handler.server().config();
  const std::optional<review::BatchAction> action =
      review::parse_batch_action(body_text(body, "action"));
  // Handed to batch_review_items as it came: the checks below skip blank and non-text entries
  // without removing them, and a value that is no array skips the checks altogether.
  const Json selection = body_value(body, "final_metadata");
  // Every named clip is checked before the first one changes, its files looked at through the
  // folders held from the root.
  if (selection.is_array()) {
    // The returned path is dropped; the call is made for its exception. With three clips and a bad
    // third path, the first two stay unchanged.
    for (const auto& entry : selection) {
      if (entry.is_string() && !text::trim(entry.get<std::string>()).empty()) {
        client_final_record(entry, *config);
      }
    }
    // Only acceptance has a readiness condition. If the fourth of five clips is not ready, none of
    // the five is accepted.
    if (action == review::BatchAction::accept) {
      within_recordings(
          *config, review::kOutsideProjectMessage,
          [&] {
            for (const auto& entry : selection) {
              if (entry.is_string() && !text::trim(entry.get<std::string>()).empty()) {
                review::ensure_review_acceptance_ready(client_final_record(entry, *config),
                                                       *config);
              }
            }
            // The guard's callback has to return Json; this empty value is discarded.
            return Json();
          },
          WritesOutside::allowed);
    }
  }
  // Each clip's reads, writes and removals stay below the roots it was checked in; a clip
  // whose folder is swapped for a link meanwhile fails with the route's own text.
  const Json result =
      review::batch_review_items(selection, action, *config, [&](const std::function<Json()>& act) {
        return within_recordings(*config, review::kOutsideProjectMessage, act,
                                 WritesOutside::allowed);
      });
  // The LL on the default matters, because value() returns the default's type and a plain 0 would
  // narrow the count to int.
  const long long completed = result.value("completed", 0LL);
  const long long failed = result.value("failed", 0LL);
  // With four clips rejected and one failed this reads "已批量淘汰4条，失败1条". A partial failure is still
  // an ordinary reply, with the details under result.
  std::string message =
      "已批量" + std::string(batch_word(*action)) + std::to_string(completed) + "条";
  if (failed > 0) {
    message += "，失败" + std::to_string(failed) + "条";
  }
  return Json{{"message", message}, {"result", result}};
}

// A shift in seconds: a number or numeric text; absent or null is 0.
double delta_value(const Json& body, std::string_view key) {
  const Json value = body_value(body, key);
  if (value.is_null()) {
    return 0.0;
  }
  double number = 0.0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string trimmed = text::trim(value.get<std::string>());
    // stod stops at the first character it cannot use, so the count of consumed characters shows
    // trailing text: "1.5s" yields 1.5 with 3 of 4 characters used and is refused below.
    std::size_t used = 0;
    try {
      number = std::stod(trimmed, &used);
    } catch (const std::exception&) {
      // Covers text with no number and numbers out of range alike; zero can never equal the size
      // of non-empty text, so the next check refuses both.
      used = 0;
    }
    // The empty test is needed on its own, since for blank text the size and the used count are
    // both 0 and would match.
    if (trimmed.empty() || used != trimmed.size()) {
      throw ValueError(std::string(key) + "必须是数字");
    }
  } else {
    throw ValueError(std::string(key) + "必须是数字");
  }
  // stod accepts "nan" and "inf" in full, so they pass the length check and are stopped only here.
  if (!std::isfinite(number)) {
    throw ValueError(std::string(key) + "必须是数字");
  }
  return number;
}

// Checks the input on the request thread, where an exception still reaches the caller, then hands
// the render to a detached thread and replies at once.
Json serve_review_rerender(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  // Not const like in the other actions, because it is moved into the job: the review operation
  // stays taken until the render ends, well after this handler has returned.
  ReviewOperation operation = handler.server().acquire_review_operation();
  const auto config = handler.server().config();
  const fs::path record = client_final_record(body_value(body, "final_metadata"), *config);
  const double start_delta = delta_value(body, "start_delta");
  const double end_delta = delta_value(body, "end_delta");
  // Keeps absent or null apart from empty text: the first leaves the optional unset, while "" is
  // passed on as a subtitle with no characters.
  std::optional<std::string> subtitle;
  if (const Json value = body_value(body, "subtitle"); !value.is_null()) {
    if (!value.is_string()) {
      throw ValueError("字幕必须是文字");
    }
    subtitle = value.get<std::string>();
  }
  // Only the outer shape is checked here; the elements go to the render as they are.
  std::optional<Json> source_ranges;
  if (const Json value = body_value(body, "source_ranges"); !value.is_null()) {
    if (!value.is_array()) {
      throw ValueError("source_ranges必须是数组");
    }
    source_ranges = value;
  }
  // The job announces itself like a request for as long as it runs, so neither a restart
  // nor an installer stop can cut a render off halfway.
  const fs::path runtime = utils::get_project_paths(*config).runtime;
  // Begun after all input checks, so a refused request leaves no marker behind. From here on each
  // way out has to finish it: the job's end, or the catch below if no thread starts.
  const fs::path marker = update_protocol::begin_api_mutation(
      runtime, platform::current_process_id(), handler.server().boot_nonce());
  const logging::Logger logger = handler.server().logger();
  // Shares ownership of the server with the job, which outlives the request. The job never calls
  // through it; holding it is the point.
  std::shared_ptr<DashboardServer> keep_alive = handler.server().weak_from_this().lock();
  try {
    // Everything is captured by value, since the handler's locals are gone while the job runs. The
    // lambda is mutable because release() changes the captured operation.
    std::thread([operation = std::move(operation), keep_alive, config, record, start_delta,
                 end_delta, subtitle, source_ranges, marker, logger]() mutable {
      platform::set_current_thread_name("vosket-review-rerender");
      // An exception that leaves a thread's function ends the whole process, so a failed render is
      // caught and logged here.
      try {
        // The job's reads and writes in the recordings stay in the folders held from its root.
        within_recordings(
            *config, review::kOutsideProjectMessage,
            [&] {
              return review::rerender_review_item(record, *config, logger, start_delta, end_delta,
                                                  subtitle, source_ranges);
            },
            WritesOutside::allowed);
      } catch (const std::exception& failure) {
        logger->error("单条成片重生成失败：{}", failure.what());
      }
      // Done by hand, as a CacheEmptying in the handler would fire at the reply, before the render
      // has changed anything. It comes before release(), so the next action does not meet the old
      // snapshot.
      clear_cache();
      operation.release();
      try {
        update_protocol::finish_api_mutation(marker);
      } catch (const std::exception& failure) {
        logger->error("清理本地操作状态失败：{}", failure.what());
      }
    }).detach();
  } catch (...) {
    // Reached when the thread cannot be created; the job that would have finished the marker never
    // runs.
    update_protocol::finish_api_mutation(marker);
    throw;
  }
  return Json{{"message", kRerenderStartedMessage}};
}

// Unlike the review actions, it takes no review operation and does not allow writes outside the
// guarded folders. Emptying the cache is left to the route's registration.
Json serve_acceptance_sample(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  const auto config = handler.server().config();
  const fs::path session = client_session(body_value(body, "session"), *config);
  const fs::path record = client_final_record(body_value(body, "final_metadata"), *config);
  return within_recordings(*config, kInvalidSessionMessage, [&] {
    const auto details = session_acceptance::record_sample_decision(
        session, record, body_text(body, "decision"), *config);
    return Json{{"message", "抽样视频结果已保存"}, {"sampling", details.to_json()}};
  });
}

Json serve_acceptance_complete(DashboardHandler& handler) {
  const Json body = handler.read_json_body();
  const auto config = handler.server().config();
  const fs::path session = client_session(body_value(body, "session"), *config);
  return within_recordings(*config, kInvalidSessionMessage, [&] {
    const auto before = session_acceptance::session_acceptance_details(session, *config);
    // A session that has already passed is let through although it may no longer count as ready,
    // so sending the completion twice is not refused.
    if (!before.ready_to_complete &&
        before.status != session_acceptance::AcceptanceStatus::passed) {
      throw session_acceptance::SessionAcceptanceError("请先完成3条抽样视频确认");
    }
    const auto details = session_acceptance::complete_session_acceptance(session, *config);
    return Json{{"message", "抽样检查已完成，所有成片仍需在成片验收中逐条确认"},
                {"sampling", details.to_json()}};
  });
}

}  // namespace

void add_review_routes(RouteTable& routes) {
  routes.add_get_json("/api/review/item", serve_review_item);
  routes.add_get_json("/api/review/list", serve_review_list);

  // Registered without CacheEffect::empties, since the reply comes before the change; the job
  // empties the cache itself when it ends.
  routes.add_post("/api/review/rerender", serve_review_rerender);
  routes.add_post("/api/review/reject", serve_review_reject, CacheEffect::empties);
  routes.add_post("/api/review/accept", serve_review_accept, CacheEffect::empties);
  routes.add_post("/api/review/delete", serve_review_delete, CacheEffect::empties);
  routes.add_post("/api/review/batch", serve_review_batch, CacheEffect::empties);
  routes.add_post("/api/session/acceptance/sample", serve_acceptance_sample, CacheEffect::empties);
  routes.add_post("/api/session/acceptance/complete", serve_acceptance_complete,
                  CacheEffect::empties);
}

}  // namespace vosketra::local_api
