#include "roles/runtime_health.hpp"

#include <algorithm>
#include <cstdint>

#include "base/leftover_temporaries.hpp"
#include "base/numbers.hpp"
#include "base/time_text.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/file_reading.hpp"
#include "vosketra/platform/process_id.hpp"
#include "vosketra/platform/thread_name.hpp"

namespace vosketra::runtime_health {

// Everything a write needs. Held by the object and by its writer thread alike.
struct RuntimeHeartbeat::Shared {
  std::filesystem::path path;
  std::string component;
  DetailsSupplier details_supplier;
  const platform::Clock* clock;
  std::string started_at;

  mutable std::mutex state_mutex;
  std::string state = "starting";
  Json details = Json::object();

  // Recursive, so a supplier (called under it) may still call stop() of its own writer.
  mutable std::recursive_mutex write_mutex;
  // Counts writes begun under write_mutex: a write nested in the supplier (its stop())
  // supersedes the record the outer write had started before the supplier ran.
  mutable std::uint64_t writes_begun = 0;

  Json snapshot() const {
    std::string current_state;
    Json current_details;
    {
      std::lock_guard lock(state_mutex);
      current_state = state;
      current_details = details;
    }
    // The supplier runs without the state lock, so it may take the component's own locks.
    if (details_supplier) {
      try {
        const Json supplied = details_supplier();
        if (supplied.is_object()) {
          current_details.update(supplied);
        }
      } catch (const std::exception& error) {
        current_details["details_supplier_error"] = error.what();
      }
    }
    const double monotonic_seconds =
        std::chrono::duration<double>(clock->monotonic().time_since_epoch()).count();
    return Json{{"schema_version", 1},
                {"component", component},
                {"pid", platform::current_process_id()},
                {"state", current_state},
                {"started_at", started_at},
                {"updated_at", time_text::local_iso(clock->now())},
                {"monotonic_seconds", numbers::round_decimals(monotonic_seconds, 3)},
                {"details", current_details}};
  }

  void write_once() const {
    std::lock_guard lock(write_mutex);
    const std::uint64_t this_write = ++writes_begun;
    Json record = snapshot();
    if (writes_begun != this_write) {
      // The supplier stopped this writer meanwhile and wrote the final state; writing the
      // older record now would replace that final state with the one read before it.
      return;
    }
    utils::write_json(path, record);
  }

  void write_ignoring_errors() const {
    try {
      write_once();
    } catch (const std::exception&) {
      // A heartbeat that cannot be written simply grows stale; readers notice.
    }
  }
};

namespace {

constexpr std::chrono::seconds kStopWait{2};

std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code error;
  auto absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(path), error);
  return error ? std::filesystem::absolute(path) : absolute;
}

// True when an ISO 8601 text names its UTC offset ("Z", "+08:00", "-0500").
bool has_utc_offset(std::string_view text) {
  constexpr std::size_t kDateTimeLength = 19;  // "2026-12-14T21:54:33"
  return text.size() > kDateTimeLength &&
         text.find_first_of("+-Zz", kDateTimeLength) != std::string_view::npos;
}

}  // namespace

std::string monitor_room_health_name(std::string_view room_id) {
  return "monitor_health_" + std::string(room_id) + ".json";
}

std::string local_time_iso() { return time_text::local_iso_now(); }

RuntimeHeartbeat::RuntimeHeartbeat(const std::filesystem::path& path, std::string component,
                                   std::chrono::duration<double> interval,
                                   DetailsSupplier details_supplier, const platform::Clock& clock)
    : path_(resolved(path)),
      component_(std::move(component)),
      interval_(std::max(interval, std::chrono::duration<double>(kMinimumInterval))),
      shared_(std::make_shared<Shared>()) {
  shared_->path = path_;
  shared_->component = component_;
  shared_->details_supplier = std::move(details_supplier);
  shared_->clock = &clock;
  shared_->started_at = time_text::local_iso(clock.now());
}

RuntimeHeartbeat::~RuntimeHeartbeat() {
  std::lock_guard lock(lifecycle_mutex_);
  end_thread(true);
}

void RuntimeHeartbeat::start() {
  std::lock_guard lock(lifecycle_mutex_);
  if (run_) {
    return;  // stop() and the destructor clear run_, so a run here is a live writer
  }
  // A writer of this heartbeat killed between writing and renaming left its temporary; the
  // same file may be written by another process meanwhile (a monitor being replaced), so only
  // an old one goes.
  const std::string name = path_.filename().string();
  leftover_temporaries::remove_stale(
      path_.parent_path(), [&](std::string_view target_name) { return target_name == name; },
      std::chrono::system_clock::now());
  run_ = std::make_shared<Run>();
  const auto interval = interval_;
  thread_ = std::thread(
      [shared = shared_, run = run_, interval, name = "vosket-heartbeat-" + component_] {
        platform::set_current_thread_name(name);
        std::unique_lock lock(run->mutex);
        while (!run->stop_requested) {
          lock.unlock();
          shared->write_ignoring_errors();
          lock.lock();
          run->changed.wait_for(lock, interval, [&run] { return run->stop_requested; });
        }
        run->finished = true;
        run->changed.notify_all();
      });
}

void RuntimeHeartbeat::update(std::string_view state, const Json& details) {
  {
    std::lock_guard lock(shared_->state_mutex);
    shared_->state = std::string(state);
    if (details.is_object()) {
      shared_->details.update(details);
    }
  }
  shared_->write_once();
}

Json RuntimeHeartbeat::snapshot() const { return shared_->snapshot(); }

void RuntimeHeartbeat::write_once() const { shared_->write_once(); }

void RuntimeHeartbeat::stop(std::string_view final_state) {
  {
    std::lock_guard lock(shared_->state_mutex);
    shared_->state = std::string(final_state);
  }
  shared_->write_ignoring_errors();
  std::lock_guard lock(lifecycle_mutex_);
  end_thread(!thread_.joinable() || thread_.get_id() != std::this_thread::get_id());
}

void RuntimeHeartbeat::end_thread(bool wait) {
  if (!run_) {
    return;
  }
  std::unique_lock run_lock(run_->mutex);
  run_->stop_requested = true;
  run_->changed.notify_all();
  const bool finished =
      wait && run_->changed.wait_for(run_lock, kStopWait, [this] { return run_->finished; });
  run_lock.unlock();
  if (thread_.joinable()) {
    // A finished thread is joined at once; one still busy (a slow supplier, or stop() called
    // from the thread itself) is let go: it holds its own references and ends on its own.
    if (finished) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  run_.reset();
}

Json read_runtime_health(const std::filesystem::path& path,
                         std::chrono::duration<double> stale_after, const platform::Clock& clock) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return Json{{"available", false}, {"fresh", false}, {"reason", "尚未生成运行心跳"}};
  }
  try {
    Json record = json_text::read_file(path, platform::kRecordReadLimit);
    if (!record.is_object()) {
      throw std::runtime_error("心跳内容不是对象");
    }
    const auto updated_at_field = record.find("updated_at");
    if (updated_at_field == record.end() || !updated_at_field->is_string()) {
      throw std::runtime_error("缺少 updated_at 时间");
    }
    const std::string updated_at_text = updated_at_field->get<std::string>();
    const auto updated_at = time_text::parse_iso(updated_at_text);
    if (!updated_at || !has_utc_offset(updated_at_text)) {
      throw std::runtime_error("updated_at 不是带时区的 ISO 8601 时间：" + updated_at_text);
    }
    const double age_seconds =
        std::max(0.0, std::chrono::duration<double>(clock.now() - *updated_at).count());
    record["available"] = true;
    record["fresh"] = age_seconds <= stale_after.count();
    record["age_seconds"] = numbers::round_decimals(age_seconds, 1);
    return record;
  } catch (const std::exception& failure) {
    return Json{{"available", false},
                {"fresh", false},
                {"reason", std::string("运行心跳无效：") + failure.what()}};
  }
}

}  // namespace vosketra::runtime_health
