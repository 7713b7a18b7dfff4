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
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vosketra::shell {

using Json = nlohmann::ordered_json;

// The member that names a delivered snapshot; the page sends it back as `known`.
inline constexpr const char* kSnapshotTagMember = "snapshot_tag";
// In a reply that carries only changes: the names of the members the page takes from the
// snapshot it holds.
inline constexpr const char* kUnchangedMembersMember = "unchanged_members";

// A JSON object's members in order, each with its value's text as written.
using MemberTexts = std::vector<std::pair<std::string, std::string>>;

// The members of the JSON object `text`, told apart in one pass without building their values;
// nullopt when `text` is no object whose members can be told apart this way (no object, a name
// given twice, a value that does not end), so the caller parses it whole and names the fault. A
// value's text is not checked to be valid JSON here.
std::optional<MemberTexts> split_members(std::string_view text);

class StatusDelta {
 public:
  // The reply for `snapshot` (an object): when `known` is the tag of the last snapshot
  // delivered, its changed members with kUnchangedMembersMember; otherwise the whole
  // snapshot. Either way with a new kSnapshotTagMember, and `snapshot` becomes the one the
  // next `known` is compared with.
  Json answer(const Json& snapshot, const std::optional<std::string>& known);

  // The same for the members of a snapshot as the API wrote them (split_members): a member
  // whose text is the one delivered last is neither parsed nor copied, so an idle poll costs a
  // pass over the text instead of building, comparing and writing out the whole snapshot.
  // Throws Json::parse_error for a member that is not valid JSON, and then changes nothing.
  Json answer(MemberTexts members, const std::optional<std::string>& known);

 private:
  std::mutex mutex_;
  std::uint64_t sequence_ = 0;
  std::string last_tag_;
  // The members delivered last, by name; every text in it has been parsed once.
  std::unordered_map<std::string, std::string> last_;
};

}  // namespace vosketra::shell
