#include "core/video_preferences.hpp"

namespace vosketra::video_preferences {

// Placeholders until the video preferences module lands.
std::string normalize_subtitle_font(const Json& value, bool) {
  return value.is_string() ? value.get<std::string>() : std::string("auto");
}

int normalize_subtitle_font_size(const Json& value) {
  return value.is_number_integer() ? value.get<int>() : 58;
}

}  // namespace vosketra::video_preferences
