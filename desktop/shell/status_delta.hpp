// The status snapshot as the page receives it: whole the first time, then only the members
// that changed since the snapshot the page says it holds. On a season's workspace the snapshot
// is a quarter of a megabyte, nearly all of it review items and sessions that stay the same
// from one idle poll to the next, while its times, heartbeats and log tails change every time;
// carrying the whole text into the page every 30 s is most of what an open window costs.
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vosketra::shell {

using Json = nlohmann::ordered_json;

// The member that names a delivered snapshot; the page sends it back as `known`.
inline constexpr const char* kSnapshotTagMember = "snapshot_tag";
// In a reply that carries only changes: the names of the members the page takes from the
// snapshot it holds.
inline constexpr const char* kUnchangedMembersMember = "unchanged_members";

class StatusDelta {
 public:
  // The reply for `snapshot` (an object): when `known` is the tag of the last snapshot
  // delivered, its changed members with kUnchangedMembersMember; otherwise the whole
  // snapshot. Either way with a new kSnapshotTagMember, and `snapshot` becomes the one the
  // next `known` is compared with.
  Json answer(Json snapshot, const std::optional<std::string>& known);

 private:
  std::mutex mutex_;
  std::uint64_t sequence_ = 0;
  std::string last_tag_;
  Json last_;
};

}  // namespace vosketra::shell
