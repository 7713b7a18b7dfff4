// A reader of well-formed JSON text that gives exactly what the library's parser gives
// (member order, a repeated name keeping its first place and its last value, the library's
// number types), for the records a listing reads by the thousand: the library's own parser
// spends several times as long on each byte. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/json_value.hpp"

namespace vosketra::json_reader {

// The value of `text`, or nullopt for anything this reader does not take as the library would:
// text that is not well-formed, a number beyond what a double holds, nesting deeper than a
// record's. The caller then has the library parse it, which says what is wrong.
std::optional<Json> read(std::string_view text);

}  // namespace vosketra::json_reader
