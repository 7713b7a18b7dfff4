// The anchors list: validation of the monitored live rooms.
// Stateless; safe from any thread.
#pragma once

#include "core/errors.hpp"
#include "core/json_text.hpp"

namespace vosketra::anchors {

VOSKETRA_DECLARE_ERROR(AnchorConfigError, ::vosketra::ValueError);

// The strict validator: the list of anchor records, or AnchorConfigError on the first bad entry.
Json validate_anchors(const Json& value);

}  // namespace vosketra::anchors
