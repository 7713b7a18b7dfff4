// Discovery half of the douyin module: live page, room API, address cleaning and the
// bounded HLS master expansion. Verification and ranking live in douyin_detection.cpp.
#include "capture/douyin.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <set>

#include "base/http_client.hpp"
#include "base/text.hpp"
#include "capture/html_entities.hpp"
#include "config/config.hpp"
#include "vosketra/build_info.hpp"
#include "vosketra/platform/env.hpp"

namespace vosketra::douyin {
namespace {

namespace http = http_client;

constexpr std::string_view kPageAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8";
constexpr std::string_view kApiAccept = "application/json,text/plain,*/*";
constexpr std::string_view kPlaylistAccept =
    "application/vnd.apple.mpegurl,application/x-mpegURL,text/plain,*/*;q=0.1";
constexpr std::string_view kAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.8";
constexpr std::string_view kRoomApiPath = "/webcast/room/web/enter/";
// A live page is read whole, but a hostile or broken server must not exhaust memory.
constexpr std::size_t kMaxPageBytes = 16 * 1024 * 1024;
// The same size as kMaxPageBytes, but signed, because HlsLimits values are clamped as std::int64_t
// before fetch_hls_playlist_text casts them to std::size_t.
constexpr std::int64_t kMaxResponseLimit = 16'777'216;
constexpr std::size_t kWalkMaxUrls = 256;
// Levels of nesting walk_stream_value follows. JSON text held inside a string costs a level too,
// so strings wrapped in strings cannot recurse without end.
constexpr int kWalkMaxDepth = 12;

// Changes ASCII letters only, so byte offsets stay the same; extract_stream_urls finds positions
// in a lowered page and uses them to cut the original.
std::string lower(std::string_view value) { return text::to_lower_ascii(value); }

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool starts_with_http(std::string_view url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

bool names_media(std::string_view url) {
  const std::string low = lower(url);
  return contains(low, ".flv") || contains(low, ".m3u8");
}

// Goes on after the inserted text, so a replacement is not scanned again. `from` must not be
// empty: an empty one matches at each position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// The literal escapes of the page's embedded JSON, in the order that keeps "\u0026" from
// being half-read as "\/" or "\x26".
std::string replace_json_escapes(std::string text) {
  text = replace_all(std::move(text), "\\u0026", "&");
  text = replace_all(std::move(text), "\\u002F", "/");
  text = replace_all(std::move(text), "\\u003A", ":");
  text = replace_all(std::move(text), "\\u003a", ":");
  text = replace_all(std::move(text), "\\/", "/");
  return replace_all(std::move(text), "\\x26", "&");
}

// Trims the ends only; the same characters inside the text stay. A text made of nothing else gives
// an empty string.
std::string strip_chars(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(chars);
  return std::string(text.substr(first, last - first + 1));
}

// Meant for statuses of 400 and above, as both callers check that first. Whatever is not listed,
// 404 and 500 among them, counts as a network failure.
std::string_view category_for_status(long status) {
  switch (status) {
    case 401:
      return kCategoryAuthRequired;
    case 403:
    case 412:
    case 418:
    case 429:
      return kCategoryRestricted;
    default:
      return kCategoryNetwork;
  }
}

// Room ids come from the configuration: encoded so that no id can change the request path.
std::string encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes and not on characters, so "a/b" becomes "a%2Fb". The unsigned type matters:
  // std::isalnum is undefined for a negative char, and the shift below needs a value from 0 to
  // 255.
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  // Dots pass the loop unchanged, but a whole segment of "." or ".." means this folder or its
  // parent in a path. Such an id is written "%2E" or "%2E%2E", while "a.b" keeps its dot.
  return out == "." || out == ".." ? replace_all(out, ".", "%2E") : out;
}

// One non-excluded character of the page scan, starting at text[pos]; its byte length, or 0
// when the character ends an address (quotes, white space, < > and backslash).
std::size_t address_char_length(std::string_view text, std::size_t pos) {
  const unsigned char lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    const char c = static_cast<char>(lead);
    if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == ' ' || c == '\t' ||
        c == '\n' || c == '\r' || c == '\f' || c == '\v' || (lead >= 0x1C && lead <= 0x1F)) {
      return 0;
    }
    return 1;
  }
  // The lead byte tells the length: 0xE4 gives 3, and a stray continuation byte counts as 1. The
  // next line cuts the length to what is left, so a character broken off at the end of the text is
  // not read past it.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  length = std::min(length, text.size() - pos);
  // Keeps the payload bits of the lead byte and adds six more for each byte that follows. E3 80 80
  // gives 0x3, then 0xC0, then 0x3000, the ideographic space, which text::is_space then judges as
  // a code point.
  char32_t cp = lead & (length == 4 ? 0x07 : length == 3 ? 0x0F : length == 2 ? 0x1F : 0xFF);
  for (std::size_t i = 1; i < length; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  return text::is_space(cp) ? 0 : length;
}

// The length of the ".flv" or ".m3u8" that ends `run`, else 0.
std::size_t media_suffix_length(std::string_view run) {
  // Five bytes are enough for the longer suffix, ".m3u8". Lowering only this tail keeps the call
  // cheap, since match_address makes it after each character.
  const std::string tail = lower(run.substr(run.size() > 5 ? run.size() - 5 : 0));
  return tail.ends_with(".flv") ? 4 : tail.ends_with(".m3u8") ? 5 : 0;
}

// The match of "https?://", then the shortest run ending in .flv or .m3u8, then an optional
// "?" and run, starting at `start`; its length, or 0 when there is none.
std::size_t match_address(std::string_view text, std::size_t start) {
  std::size_t pos = start + 4;  // "http", checked by the caller
  // The "s" is stepped over only when "://" follows it. Otherwise the test below meets the "s"
  // itself and refuses the match.
  if (pos < text.size() && (text[pos] == 's' || text[pos] == 'S')) {
    if (text.substr(pos + 1, 3) == "://") {
      ++pos;
    }
  }
  if (text.substr(pos, 3) != "://") {
    return 0;
  }
  pos += 3;
  const std::size_t run_start = pos;
  // Grows the run one character at a time and stops at the first media suffix. A quote or a blank
  // before that means no address starts here, so the result is 0.
  while (pos < text.size()) {
    const std::size_t length = address_char_length(text, pos);
    if (length == 0) {
      return 0;
    }
    pos += length;
    const std::size_t suffix = media_suffix_length(text.substr(run_start, pos - run_start));
    if (suffix > 0 && pos - run_start > suffix) {
      if (pos < text.size() && text[pos] == '?') {
        ++pos;
        while (pos < text.size()) {
          const std::size_t more = address_char_length(text, pos);
          if (more == 0) {
            break;
          }
          pos += more;
        }
      }
      return pos - start;
    }
  }
  return 0;
}

// Keeps the order in which addresses were first found. The search is linear, which suits the short
// lists gathered here.
void append_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) {
    list.push_back(std::move(value));
  }
}

// Collects addresses by the look of the values and ignores key names, so a change in the layout of
// the block does not matter. Objects and arrays are walked item by item, and `found` is shared by
// the whole recursion.
void walk_stream_value(const Json& value, int depth, std::vector<std::string>& found) {
  if (depth > kWalkMaxDepth || found.size() >= kWalkMaxUrls) {
    return;
  }
  if (value.is_object() || value.is_array()) {
    for (const auto& item : value) {
      // Checked again for each item, because a nested call may have filled the list since the loop
      // began.
      if (found.size() >= kWalkMaxUrls) {
        return;
      }
      walk_stream_value(item, depth + 1, found);
    }
    return;
  }
  if (!value.is_string()) {
    return;
  }
  const std::string item = text::trim(value.get<std::string>());
  if (starts_with_http(item) && names_media(item)) {
    append_unique(found, clean_stream_url(item));
    return;
  }
  // Some values are JSON documents written as strings; they are parsed and walked one level
  // deeper. A parse error drops this string alone and leaves the addresses found so far.
  if (item.starts_with("{") || item.starts_with("[")) {
    try {
      walk_stream_value(json_text::parse(item), depth + 1, found);
    } catch (const std::exception&) {
      // A text that only looks like JSON holds no addresses.
    }
  }
}

// REFERER() goes through live_site_origin, so building headers can throw config::ConfigError when
// a local origin override is malformed.
http::Headers browser_headers(std::string_view accept) {
  return {{"User-Agent", std::string(USER_AGENT)},
          {"Referer", REFERER()},
          {"Accept", std::string(accept)}};
}

// Turns a failed request into nullopt, so that expand_hls_playlists can skip one bad playlist and
// carry on with the others. `max_response_bytes` must be positive; the caller clamps it before the
// cast below.
std::optional<std::string> fetch_hls_playlist_text(const std::string& url, int timeout_seconds,
                                                   std::int64_t max_response_bytes) {
  http::Request request;
  request.url = url;
  request.headers = browser_headers(kPlaylistAccept);
  request.timeout = std::chrono::seconds(std::max(1, timeout_seconds));
  request.max_body_bytes = static_cast<std::size_t>(max_response_bytes);
  try {
    const http::Response response = http::get(request);
    // A body over the limit is refused whole, not parsed as far as it goes: a cut playlist could
    // end in the middle of an address.
    if (response.status >= 400 || response.limit != http::BodyLimit::within ||
        response.body.empty()) {
      return std::nullopt;
    }
    return response.text();
  } catch (const http::HttpError&) {
    return std::nullopt;
  }
}

// Accepts integers, fractions cut towards zero, and text holding a number: "2.9" gives 2 and " 1e3
// " gives 1000. Booleans, null, objects and arrays give the fallback.
std::int64_t read_integer_or(const Json& value, std::int64_t fallback) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Casting a double outside the range of std::int64_t is undefined. The bound 9.0e18 lies just
    // under 2^63, about 9.22e18, and the test before it rules out NaN and infinity.
    if (std::isfinite(number) && std::abs(number) < 9.0e18) {
      return static_cast<std::int64_t>(number);
    }
    return fallback;
  }
  if (value.is_string()) {
    const std::string item = text::trim(value.get<std::string>());
    try {
      std::size_t used = 0;
      const double number = std::stod(item, &used);
      // The whole text must be used, so "12abc" gives the fallback. std::stod throws on empty text
      // or a number out of range, and the empty handler lets that fall through to the fallback as
      // well.
      if (used == item.size() && std::isfinite(number) && std::abs(number) < 9.0e18) {
        return static_cast<std::int64_t>(number);
      }
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

// Builds a key that carries what the master playlist says of a rendition. For ".../v.m3u8" with
// RESOLUTION=1280x720 and BANDWIDTH=2000000 it is "v.m3u8|resolution=1280x720&bandwidth=2000000".
// url_hint_score reads this key too, so it finds "720" although the address does not name it. With
// no usable hint the key is empty.
std::string variant_hint_key(const std::string& url, const HlsVariantRecord& record) {
  static constexpr std::string_view kHintAttributes[] = {
      "RESOLUTION", "BANDWIDTH", "AVERAGE-BANDWIDTH", "FRAME-RATE", "CODECS"};
  std::vector<std::string> hints;
  // Hints follow the order of this table and not that of the playlist, so the same attributes in
  // another order give the same key.
  for (std::string_view name : kHintAttributes) {
    for (const auto& [key, value] : record.attributes) {
      // An exact comparison is enough, because extract_hls_variant_records stores names in upper
      // case. The first attribute of a name decides, even when its value is empty or too long to
      // be used.
      if (key == name) {
        const std::string hint = text::to_lower(text::trim(value));
        if (!hint.empty() && text::length(hint) <= 80) {
          hints.push_back(lower(name) + "=" + hint);
        }
        break;
      }
    }
  }
  if (hints.empty()) {
    return {};
  }
  std::string key = stream_variant_key(HlsVariantUrl(url)) + "|";
  for (std::size_t i = 0; i < hints.size(); ++i) {
    key += (i ? "&" : "") + hints[i];
  }
  return key;
}

// Whether HLS playlists go before every other address, whatever their scores.
enum class HlsOrder { first, by_score };

// Compares by playlist first when asked, then by quality hint, then by signature score. The sort
// is stable, so addresses equal in all of these keep the order they came in.
void sort_by_scores(std::vector<HlsVariantUrl>& urls, HlsOrder hls) {
  std::stable_sort(urls.begin(), urls.end(), [&](const auto& a, const auto& b) {
    if (hls == HlsOrder::first) {
      const bool a_hls = contains(lower(a.url), ".m3u8");
      const bool b_hls = contains(lower(b.url), ".m3u8");
      if (a_hls != b_hls) {
        return a_hls;
      }
    }
    const int a_hint = url_hint_score(a);
    const int b_hint = url_hint_score(b);
    if (a_hint != b_hint) {
      return a_hint > b_hint;
    }
    return signed_url_score(a.url) > signed_url_score(b.url);
  });
}

bool has_http_scheme_and_host(std::string_view url) {
  const auto parts = http::split_url(url);
  const std::string scheme = lower(parts.scheme);
  return (scheme == "http" || scheme == "https") && !parts.host().empty();
}

}  // namespace

DouyinError::DouyinError(const std::string& message, std::string_view category)
    : ::vosketra::Error(message),
      category_(category.empty() ? std::string(kCategoryNetwork) : std::string(category)) {}

// The override counts only in a build that is not packaged and with the local development variable
// set to exactly "1". In other cases the canonical origin is returned without looking at the
// override.
std::string live_site_origin() {
  if (build_info::kPackaged || platform::get_env(kLocalDevEnv).value_or("") != "1") {
    return std::string(kCanonicalLiveSiteOrigin);
  }
  const auto override_text = platform::get_env_nonblank(kLiveSiteOriginEnv);
  if (!override_text) {
    return std::string(kCanonicalLiveSiteOrigin);
  }
  std::string origin = text::trim(*override_text);
  while (origin.ends_with("/")) {
    origin.pop_back();
  }
  const auto parts = http::split_url(origin);
  const std::string scheme = lower(parts.scheme);
  // The last comparison refuses an authority holding more than host and port, such as a user name
  // before "@". It must stay behind the host test, which it relies on for an authority to be
  // there.
  if ((scheme != "http" && scheme != "https") || parts.host().empty() || !parts.path.empty() ||
      parts.query || parts.fragment || parts.host_and_port() != *parts.authority) {
    throw config::ConfigError(std::string(kLiveSiteOriginEnv) +
                              " 必须是 http(s)://主机[:端口] 形式的地址");
  }
  return origin;
}

std::string REFERER() { return live_site_origin() + "/"; }

std::string clean_page_text(std::string_view text) {
  return html_entities::unescape(replace_json_escapes(std::string(text)));
}

// Cleans a single address, where entities go before the escapes. The strip comes after both,
// because decoding can bring out new quotes at the ends, as "&quot;" does.
std::string clean_stream_url(std::string_view url) {
  std::string value = html_entities::unescape(text::trim(url));
  value = replace_json_escapes(std::move(value));
  value = strip_chars(value, " \t\r\n\"'");
  while (value.ends_with("\\")) {
    value.pop_back();
  }
  return value;
}

std::string mask_stream_url(std::string_view url) {
  const auto parts = http::split_url(url);
  std::string path = parts.path;
  path = path.substr(0, path.find(';'));
  std::string masked = parts.scheme.empty() ? std::string() : parts.scheme + ":";
  if (parts.authority) {
    masked += "//" + parts.host_and_port();
  }
  return masked + path;
}

// Looks at the path alone, so a ".m3u8" inside a query does not count. When the path holds both
// names, "hls" wins; when it holds neither, the result is empty.
std::string stream_protocol(std::string_view url) {
  const std::string path = lower(http::split_url(url).path);
  if (contains(path, ".m3u8")) {
    return "hls";
  }
  return contains(path, ".flv") ? "flv" : "";
}

// Names the variant an address stands for, leaving out host and signature. A key already set is
// returned as it is. Otherwise "/live/hd/index.m3u8?width=1280&sign=x&res=hd" gives
// "hd/index.m3u8?res=hd&width=1280".
std::string stream_variant_key(const HlsVariantUrl& url) {
  if (url.variant_key) {
    return *url.variant_key;
  }
  const auto parts = http::split_url(url.url);
  std::vector<std::string> segments;
  std::size_t pos = 0;
  const std::string path = lower(parts.path);
  // `next` is capped at the size of the path, so the last segment is taken as well and `pos` then
  // passes the size, which ends the loop. Empty segments from doubled slashes are dropped.
  while (pos <= path.size()) {
    const auto next = std::min(path.find('/', pos), path.size());
    if (next > pos) {
      segments.push_back(path.substr(pos, next - pos));
    }
    pos = next + 1;
  }
  const std::string file_name = segments.empty() ? std::string() : segments.back();
  const bool two_parts = segments.size() >= 2;
  if (file_name.ends_with(".m3u8") || (file_name == "index.flv" && two_parts)) {
    // An index file has the same name in each folder, so the folder before it is added to tell
    // variants apart.
    const bool index_file = file_name == "index.flv" || file_name == "index.m3u8";
    const std::string base =
        index_file && two_parts ? segments[segments.size() - 2] + "/" + file_name : file_name;
    static const std::set<std::string> kQualityKeys = {
        "res", "width", "height", "bitrate", "quality", "bandwidth", "resolution"};
    // The set sorts the pairs and drops repeated ones, so the order of query parameters does not
    // change the key.
    std::set<std::string> pairs;
    const std::string query = parts.query.value_or("");
    std::size_t start = 0;
    while (start <= query.size() && !query.empty()) {
      const auto end = std::min(query.find('&', start), query.size());
      const std::string piece = query.substr(start, end - start);
      const auto equals = piece.find('=');
      const std::string key = lower(piece.substr(0, equals));
      const std::string value = equals == std::string::npos ? "" : piece.substr(equals + 1);
      if (kQualityKeys.count(key) && !value.empty() && text::length(value) <= 40) {
        pairs.insert(key + "=" + text::to_lower(value));
      }
      start = end + 1;
    }
    if (pairs.empty()) {
      return base;
    }
    std::string key = base + "?";
    bool first = true;
    for (const auto& pair : pairs) {
      key += (first ? "" : "&") + pair;
      first = false;
    }
    return key;
  }
  // Other files go by their name alone, without the query. The path itself is returned only when
  // it has no segment, as with "/" or an empty path.
  return file_name.empty() ? path : file_name;
}

// The first marker found decides, so the order of the table matters: "_hd5" and "_sd5" must stand
// before "_hd" and "_sd", which they contain. A name with both "720" and "_hd" scores 82, not 80.
int url_hint_score(const HlsVariantUrl& url) {
  static constexpr std::pair<std::string_view, int> kMarkers[] = {
      {"_or4", 100}, {"full_hd1", 99}, {"2160", 99}, {"1440", 98}, {"1080", 98}, {"origin", 95},
      {"720", 82},   {"540", 68},      {"480", 60},  {"_uhd", 92}, {"_hd5", 90}, {"_hd", 80},
      {"_sd5", 65},  {"_sd", 55},      {"_md", 35},  {"_ld", 15}};
  const std::string tested = text::to_lower(url.url + " " + url.variant_key.value_or(""));
  for (const auto& [marker, score] : kMarkers) {
    if (contains(tested, marker)) {
      return score;
    }
  }
  // An address without a marker ranks between "_sd" with 55 and "_md" with 35.
  return 40;
}

// Breaks ties between addresses of equal quality in favour of the one that looks signed. A query
// of 200 characters holding "sign=" and "expire=" scores 2 for the markers and 200 / 80 = 2 for
// its length, 4 in all; the length adds 5 at most.
int signed_url_score(std::string_view url) {
  static constexpr std::string_view kMarkers[] = {
      "sign=", "expire=", "volcsecret=", "volctime=", "t_id="};
  const std::string low = text::to_lower(url);
  int score = 0;
  for (std::string_view marker : kMarkers) {
    score += contains(low, marker) ? 1 : 0;
  }
  const auto query = http::split_url(url).query.value_or("");
  return score + static_cast<int>(std::min<std::size_t>(5, text::length(query) / 80));
}

// Throws DouyinError on a failed request, an error status, an oversized body or a blank page. A
// null session is allowed and means a single request outside any session.
std::string fetch_live_page(const std::string& room_id, int timeout_seconds,
                            http::Session* session) {
  http::Request request;
  request.url = live_site_origin() + "/" + encode_path_segment(room_id);
  request.headers = {
      {"User-Agent", std::string(USER_AGENT)}, {"Referer", REFERER()},
      {"Accept", std::string(kPageAccept)},    {"Accept-Language", std::string(kAcceptLanguage)},
      {"Cache-Control", "no-cache"},           {"Pragma", "no-cache"}};
  request.timeout = std::chrono::seconds(timeout_seconds);
  request.max_body_bytes = kMaxPageBytes;
  http::Response response;
  try {
    response = session != nullptr ? session->get(request) : http::get(request);
  } catch (const http::HttpError& error) {
    throw DouyinError(std::string("直播间网页请求失败：") + error.what(), kCategoryNetwork);
  }
  if (response.status >= 400) {
    throw DouyinError("直播间网页请求失败：HTTP " + std::to_string(response.status),
                      category_for_status(response.status));
  }
  // An oversized page counts as a failure, because the part that was read may end within an
  // address.
  if (response.limit != http::BodyLimit::within) {
    throw DouyinError("直播间网页请求失败：响应超过大小限制", kCategoryNetwork);
  }
  std::string page = response.text();
  // A blank answer with a good status is classed as restricted and not as a network failure, since
  // the server was reached.
  if (text::trim(page).empty()) {
    throw DouyinError("直播间网页返回空内容", kCategoryRestricted);
  }
  return page;
}

std::vector<std::string> extract_stream_urls(std::string_view page_text) {
  const std::string page = clean_page_text(page_text);
  const std::string page_lower = lower(page);
  std::vector<std::string> found;
  std::size_t pos = 0;
  // Searches the lowered copy so that "HTTP" is met too, but cuts from the original, because paths
  // and signatures can depend on case.
  while ((pos = page_lower.find("http", pos)) != std::string::npos) {
    const std::size_t length = match_address(page, pos);
    if (length == 0) {
      // Moves a single byte after a failed match, so an address that begins inside the text just
      // tried is still found.
      ++pos;
      continue;
    }
    std::string url = clean_stream_url(std::string_view(page).substr(pos, length));
    pos += length;
    const std::string low = lower(url);
    // Tested again after cleaning, which may have altered the address. Streams that name
    // themselves as audio only are left out, as they carry no picture.
    if (!starts_with_http(url) || !names_media(url) || contains(low, "only_audio") ||
        contains(low, "audio_only") || contains(low, "audioonly")) {
      continue;
    }
    append_unique(found, std::move(url));
  }
  return found;
}

// Reports in two ways: it throws DouyinError when no usable JSON object came back, and otherwise
// returns a result whose status is "restricted", "unavailable", "offline" or "live". Callers have
// to handle both.
RoomWebEnterResult fetch_room_web_enter(const std::string& room_id, int timeout_seconds,
                                        http::Session& session) {
  http::Request request;
  request.url = live_site_origin() + std::string(kRoomApiPath) + "?" +
                http::encode_query({{"aid", "6383"},
                                    {"app_name", "douyin_web"},
                                    {"live_id", "1"},
                                    {"device_platform", "web"},
                                    {"language", "zh-CN"},
                                    {"browser_language", "zh-CN"},
                                    {"browser_platform", "Win32"},
                                    {"browser_name", "Chrome"},
                                    {"browser_version", "126.0.0.0"},
                                    {"web_rid", room_id},
                                    {"msToken", ""}});
  request.headers = browser_headers(kApiAccept);
  request.headers.emplace_back("Accept-Language", std::string(kAcceptLanguage));
  request.timeout = std::chrono::seconds(std::max(1, timeout_seconds));
  request.max_body_bytes = kMaxPageBytes;
  http::Response response;
  try {
    response = session.get(request);
  } catch (const http::HttpError&) {
    throw DouyinError("直播间接口请求失败", kCategoryNetwork);
  }
  if (response.status >= 400) {
    throw DouyinError("直播间接口请求失败", category_for_status(response.status));
  }
  if (response.limit != http::BodyLimit::within) {
    throw DouyinError("直播间接口请求失败", kCategoryNetwork);
  }
  Json payload;
  try {
    payload = json_text::parse(response.text());
  } catch (const std::exception&) {
    throw DouyinError("直播间接口返回了无法解析的数据", kCategoryRestricted);
  }
  if (!payload.is_object()) {
    throw DouyinError("直播间接口返回了无效数据", kCategoryRestricted);
  }

  RoomWebEnterResult result;
  const auto status_code = payload.find("status_code");
  // A missing or non-integer code becomes -1, so it takes the restricted branch below and is never
  // read as success.
  result.api_status_code = status_code != payload.end() && json_text::is_integer(*status_code)
                               ? status_code->get<std::int64_t>()
                               : -1;
  if (result.api_status_code != 0) {
    result.status = "restricted";
    result.failure_category = result.api_status_code == 401 || result.api_status_code == 4001019
                                  ? std::string(kCategoryAuthRequired)
                                  : std::string(kCategoryRestricted);
    return result;
  }
  const auto data = payload.find("data");
  // Points into `payload`, which must outlive it and stay unchanged. The room is the first entry
  // of the array at data.data; a wrong type on the way there leaves the pointer null.
  const Json* room = nullptr;
  if (data != payload.end() && data->is_object()) {
    const auto rooms = data->find("data");
    if (rooms != data->end() && rooms->is_array() && !rooms->empty() &&
        rooms->front().is_object()) {
      room = &rooms->front();
    }
  }
  if (room == nullptr) {
    result.status = "unavailable";
    result.failure_category = kCategoryRestricted;
    return result;
  }
  const auto room_status = room->find("status");
  const std::int64_t status = room_status != room->end() && json_text::is_integer(*room_status)
                                  ? room_status->get<std::int64_t>()
                                  : 0;
  result.room_status = status;
  // Only this status sets offline_confirmed. A missing status reads as 0 and ends as
  // "unavailable", so an incomplete answer is not taken for the end of a broadcast.
  if (status == 4) {
    result.status = "offline";
    result.offline_confirmed = true;
    return result;
  }
  if (status == 2) {
    const auto block = room->find("stream_url");
    if (block != room->end()) {
      walk_stream_value(*block, 0, result.urls);
    }
  }
  // A room with status 2 but no address is not reported as live, so a "live" result has at least
  // one address.
  if (status != 2 || result.urls.empty()) {
    result.status = "unavailable";
    result.failure_category = kCategoryRestricted;
    return result;
  }
  result.status = "live";
  return result;
}

// Reads a master playlist line by line, joining each stream tag to the address line after it. From
// "#EXT-X-STREAM-INF:BANDWIDTH=800000" followed by "low.m3u8" comes one record with that address
// and attribute. A playlist without such tags gives no records.
std::vector<HlsVariantRecord> extract_hls_variant_records(std::string_view playlist_text) {
  std::string_view rest = playlist_text;
  if (rest.starts_with("\xEF\xBB\xBF")) {
    rest.remove_prefix(3);
  }
  std::vector<HlsVariantRecord> records;
  // Attributes of the latest stream tag still waiting for its address; empty when none is waiting.
  std::optional<std::vector<std::pair<std::string, std::string>>> pending;
  while (!rest.empty()) {
    // Either character ends a line, so "\r\n" produces an extra empty line, which is skipped
    // below.
    const auto end = rest.find_first_of("\r\n");
    const std::string line = text::trim(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty()) {
      continue;
    }
    if (lower(line).starts_with("#ext-x-stream-inf:")) {
      // Starts afresh, so a tag that follows another without an address between them replaces its
      // attributes.
      pending.emplace();
      const std::string attributes = line.substr(line.find(':') + 1);
      std::size_t start = 0;
      while (start <= attributes.size()) {
        const auto comma = std::min(attributes.find(',', start), attributes.size());
        const std::string piece = attributes.substr(start, comma - start);
        const auto equals = piece.find('=');
        if (equals != std::string::npos) {
          const std::string key = text::to_upper_ascii(text::trim(piece.substr(0, equals)));
          const std::string value = strip_chars(text::trim(piece.substr(equals + 1)), "\"'");
          if (!key.empty()) {
            pending->emplace_back(key, value);
          }
        }
        start = comma + 1;
      }
      continue;
    }
    // Addresses with no tag before them are passed over, which leaves out the segments of a media
    // playlist. Other tags and comments between a stream tag and its address do not clear what is
    // pending.
    if (!pending || line.starts_with("#")) {
      continue;
    }
    const std::string address = strip_chars(line, " \t\"'");
    if (!address.empty()) {
      const bool seen = std::any_of(records.begin(), records.end(),
                                    [&](const auto& record) { return record.url == address; });
      if (!seen) {
        records.push_back({address, std::move(*pending)});
      }
      // Needed after the move above, which empties the vector but leaves the optional set. It also
      // runs for a repeated address, so that its attributes do not pass to the next line.
      pending.reset();
    }
  }
  return records;
}

std::optional<std::string> resolve_hls_variant_url(std::string_view playlist_url,
                                                   std::string_view reference) {
  if (reference.empty()) {
    return std::nullopt;
  }
  const auto reference_parts = http::split_url(reference);
  auto joined = http::split_url(http::join_url(playlist_url, reference));
  const auto playlist_query = http::split_url(playlist_url).query;
  // Signatures are often carried only on the master; renditions given as bare names
  // need them too.
  if (!reference_parts.query && reference_parts.scheme.empty() && !reference_parts.authority &&
      playlist_query && !playlist_query->empty()) {
    joined.query = playlist_query;
  }
  std::string resolved = clean_stream_url(http::unsplit_url(joined));
  if (!has_http_scheme_and_host(resolved)) {
    return std::nullopt;
  }
  return resolved;
}

// A missing or malformed "stream" section gives the defaults. Values are forced into range and not
// rejected: a depth of 9 becomes 4, and 0 becomes 1.
HlsLimits hls_limits_from_config(const Json& config) {
  const Json stream =
      config.contains("stream") && config["stream"].is_object() ? config["stream"] : Json::object();
  auto read = [&](const char* key, std::int64_t fallback, std::int64_t maximum) {
    const std::int64_t value =
        stream.contains(key) ? read_integer_or(stream[key], fallback) : fallback;
    return std::clamp<std::int64_t>(value, 1, maximum);
  };
  return {read("hls_max_depth", HLS_MAX_DEPTH, 4), read("hls_max_urls", HLS_MAX_URLS, 256),
          read("hls_max_response_bytes", HLS_MAX_RESPONSE_BYTES, kMaxResponseLimit)};
}

// Returns the given addresses and the renditions their playlists name, searched breadth first. It
// needs no prior check of its input: addresses are cleaned, and those without http(s) or a host
// are dropped.
std::vector<HlsVariantUrl> expand_hls_playlists(const std::vector<HlsVariantUrl>& urls,
                                                int timeout_seconds, HlsLimits limits,
                                                logging::Logger logger) {
  if (!logger) {
    logger = logging::get_logger(std::string(kLoggerName));
  }
  // Limits are clamped here again, as a caller may build HlsLimits without hls_limits_from_config.
  // Depth may be 0 here, which returns the given addresses without fetching anything.
  const std::int64_t depth_bound = std::clamp<std::int64_t>(limits.max_depth, 0, 4);
  const std::size_t url_limit =
      static_cast<std::size_t>(std::clamp<std::int64_t>(limits.max_urls, 1, 256));
  const std::int64_t response_limit =
      std::clamp<std::int64_t>(limits.max_response_bytes, 1, kMaxResponseLimit);

  std::vector<HlsVariantUrl> ordered;
  for (const auto& given : urls) {
    HlsVariantUrl cleaned(clean_stream_url(given.url), given.variant_key);
    if (has_http_scheme_and_host(cleaned.url) &&
        std::find(ordered.begin(), ordered.end(), cleaned) == ordered.end()) {
      ordered.push_back(std::move(cleaned));
    }
  }
  // Playlists go first, so that the cap on addresses cuts other addresses before them.
  sort_by_scores(ordered, HlsOrder::first);

  std::vector<HlsVariantUrl> result;
  std::deque<std::pair<HlsVariantUrl, std::int64_t>> queue;
  for (const auto& url : ordered) {
    if (result.size() >= url_limit) {
      break;
    }
    result.push_back(url);
    // A playlist that fills the last place is not queued, since there would be no room for its
    // renditions.
    if (contains(lower(url.url), ".m3u8") && result.size() < url_limit) {
      queue.emplace_back(url, 0);
    }
  }
  while (!queue.empty() && result.size() < url_limit) {
    auto [playlist, depth] = std::move(queue.front());
    queue.pop_front();
    if (depth >= depth_bound) {
      continue;
    }
    const auto text = fetch_hls_playlist_text(playlist.url, timeout_seconds, response_limit);
    // The playlist itself stays in the result; only its renditions are missing.
    if (!text) {
      logger->debug("HLS playlist读取失败或超过大小限制：{}",
                    logging::loggable_text(mask_stream_url(playlist.url)));
      continue;
    }
    std::vector<HlsVariantUrl> renditions;
    for (const auto& record : extract_hls_variant_records(*text)) {
      const auto resolved = resolve_hls_variant_url(playlist.url, record.url);
      if (!resolved) {
        continue;
      }
      const std::string key = variant_hint_key(*resolved, record);
      HlsVariantUrl rendition(*resolved,
                              key.empty() ? std::nullopt : std::optional<std::string>(key));
      // Compares against the result and against this batch, because renditions join the result
      // only after sorting. Playlists that keep naming one another are stopped by the depth bound
      // at the latest.
      if (std::find(result.begin(), result.end(), rendition) == result.end() &&
          std::find(renditions.begin(), renditions.end(), rendition) == renditions.end()) {
        renditions.push_back(std::move(rendition));
      }
    }
    // Best first, so that when the cap is reached the lowest ranked renditions of this playlist
    // are the ones dropped.
    sort_by_scores(renditions, HlsOrder::by_score);
    for (auto& rendition : renditions) {
      if (result.size() >= url_limit) {
        break;
      }
      // The copy must come before the move into the queue below, which leaves `rendition` empty.
      result.push_back(rendition);
      // With a bound of 2, given playlists are read at depth 0 and their renditions at depth 1;
      // what those name is returned but not fetched.
      if (depth + 1 < depth_bound) {
        queue.emplace_back(std::move(rendition), depth + 1);
      }
    }
  }
  return result;
}

// Gives 0 for a value that holds no number, so callers cannot tell that case from a real 0.
std::int64_t parse_integer(const Json& value) { return read_integer_or(value, 0); }

}  // namespace vosketra::douyin
