// Video and subtitle preferences: processing mode, subtitle font and size.
// Stateless apart from font look-ups; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json_text.hpp"

namespace vosketra::video_preferences {

VOSKETRA_DECLARE_ERROR(VideoPreferenceError, ::vosketra::ValueError);

// The font id, trimmed and lower-cased ("auto" for a missing or empty value). Throws
// VideoPreferenceError "不支持的字幕字体" for an unknown id.
std::string normalize_subtitle_font(const Json& value, bool require_available = false);

// The size as a whole number within 32..96, else VideoPreferenceError.
int normalize_subtitle_font_size(const Json& value);

}  // namespace vosketra::video_preferences
