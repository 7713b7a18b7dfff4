// The names inside a session folder that several stages share: the session record, its
// segments and the member the product confirmation owns. One place, so the recorder, the
// product filter and the product lock agree without depending on one another.
#pragma once

#include <string_view>

namespace vosketra::session_layout {

inline constexpr std::string_view kSessionFileName = "session.json";
inline constexpr std::string_view kSegmentsFolderName = "segments";
inline constexpr std::string_view kSegmentPattern = "segment_%04d.mkv";
// The member of session.json that only the product confirmation writes; the recorder keeps
// it when it rewrites the record.
inline constexpr std::string_view kProductOverrideKey = "product_override";

}  // namespace vosketra::session_layout
