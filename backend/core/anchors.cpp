#include "core/anchors.hpp"

namespace vosketra::anchors {

// Placeholder until the anchors module lands: accepts any list.
Json validate_anchors(const Json& value) {
  if (!value.is_array()) {
    throw AnchorConfigError("anchors必须是主播列表");
  }
  return value;
}

}  // namespace vosketra::anchors
