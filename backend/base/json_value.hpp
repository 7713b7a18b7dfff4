// The JSON value type every module passes around: nlohmann's ordered document, so key order
// is kept as read and written. Reading and writing its text is `json_text`.
#pragma once

#include <nlohmann/json.hpp>

namespace vosketra {

using Json = nlohmann::ordered_json;

}  // namespace vosketra
