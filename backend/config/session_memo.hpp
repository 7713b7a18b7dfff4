// Values derived from one session folder's files, each kept until a writer announces a change
// of that session (tree_changes; in this process also one whose stamp could not be written),
// the key it was built for changes (the settings it depends on, say) or it outlives its
// lifetime. A season's dashboard then rereads only the sessions
// that changed. Shared by the request threads of the local API; thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/tree_changes.hpp"

namespace vosketra::session_memo {

template <typename Value>
class SessionMemo {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit SessionMemo(std::chrono::duration<double> lifetime) : lifetime_(lifetime) {}
  SessionMemo(const SessionMemo&) = delete;
  SessionMemo& operator=(const SessionMemo&) = delete;

  // The value kept for `session` when its stamp, `key` and age still allow, else `build()`'s
  // value, kept for next time. The stamp is read before building, so a change announced while
  // building is seen at the next call. `build` runs without the lock; when it throws, nothing
  // is kept and the error reaches the caller.
  std::shared_ptr<const Value> get(const std::filesystem::path& session, std::string_view key,
                                   TimePoint now, const std::function<Value()>& build) {
    std::string stamp = tree_changes::read_stamp(session);
    {
      std::lock_guard guard(mutex_);
      if (tree_changes::take_unwritten_notice(session)) {
        entries_.erase(session.native());
      }
      const auto found = entries_.find(session.native());
      if (found != entries_.end() && found->second.stamp == stamp && found->second.key == key &&
          now - found->second.built_at < lifetime_) {
        return found->second.value;
      }
    }
    auto value = std::make_shared<const Value>(build());
    std::lock_guard guard(mutex_);
    const auto found = entries_.find(session.native());
    if (found == entries_.end() || found->second.built_at <= now) {  // a later build stays
      entries_.insert_or_assign(session.native(),
                                Entry{std::move(stamp), std::string(key), now, value});
    }
    return value;
  }

  // Forgets the sessions for which `present` (given a folder's native path) is false: folders
  // that are gone.
  void keep_only(const std::function<bool(const std::filesystem::path::string_type&)>& present) {
    std::lock_guard guard(mutex_);
    std::erase_if(entries_, [&](const auto& entry) { return !present(entry.first); });
  }

  void clear() {
    std::lock_guard guard(mutex_);
    entries_.clear();
  }

 private:
  struct Entry {
    std::string stamp;
    std::string key;
    TimePoint built_at;
    std::shared_ptr<const Value> value;
  };

  std::chrono::duration<double> lifetime_;
  std::mutex mutex_;
  // Keyed by the folder's native path: a season holds thousands of sessions, and comparing
  // paths component by component would make each lookup cost more than the value it finds.
  std::unordered_map<std::filesystem::path::string_type, Entry> entries_;
};

}  // namespace vosketra::session_memo
