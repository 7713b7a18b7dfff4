#include "desktop/shell/status_delta.hpp"

#include <utility>

namespace vosketra::shell {

Json StatusDelta::answer(Json snapshot, const std::optional<std::string>& known) {
  const std::lock_guard lock(mutex_);
  const bool continues = known && !last_tag_.empty() && *known == last_tag_ && last_.is_object() &&
                         snapshot.is_object();
  Json reply;
  if (continues) {
    reply = Json::object();
    Json unchanged = Json::array();
    for (const auto& [name, value] : snapshot.items()) {
      const auto before = last_.find(name);
      if (before != last_.end() && *before == value) {
        unchanged.push_back(name);
      } else {
        reply[name] = value;
      }
    }
    reply[kUnchangedMembersMember] = std::move(unchanged);
  } else {
    reply = snapshot;
  }
  last_tag_ = std::to_string(++sequence_);
  last_ = std::move(snapshot);
  if (reply.is_object()) {
    reply[kSnapshotTagMember] = last_tag_;
  }
  return reply;
}

}  // namespace vosketra::shell
