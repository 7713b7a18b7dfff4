// Douyin live rooms: discovery of a room's stream addresses (live page, room API, HLS
// master expansion), their verification with ffprobe and ranking into one detection
// result. Stateless: every call owns its HTTP session and child processes; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::http_client {
class Session;
}

namespace vosketra::douyin {

inline constexpr std::string_view USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36";
inline constexpr int HLS_MAX_DEPTH = 2;
inline constexpr int HLS_MAX_URLS = 32;
inline constexpr std::int64_t HLS_MAX_RESPONSE_BYTES = 2'097'152;

inline constexpr std::string_view kCanonicalLiveSiteOrigin = "https://live.douyin.com";
// Development builds only, with VOSKETRA_LOCAL_DEV=1: "scheme://host[:port]" of a stand-in.
inline constexpr std::string_view kLiveSiteOriginEnv = "VOSKETRA_DOUYIN_BASE_URL";
inline constexpr std::string_view kLocalDevEnv = "VOSKETRA_LOCAL_DEV";
inline constexpr std::string_view kLastStreamCheckFile = "last_stream_check.json";
inline constexpr std::string_view kLoggerName = "vosket.douyin";

// Failure categories (public: they travel into results, heartbeats and the source status).
inline constexpr std::string_view kCategoryNetwork = "network";
inline constexpr std::string_view kCategoryAuthRequired = "auth_required";
inline constexpr std::string_view kCategoryRestricted = "restricted";
inline constexpr std::string_view kCategoryProbeFailed = "probe_failed";

// A discovery failure; the message goes to logs, the category into results.
class DouyinError : public ::vosketra::Error {
 public:
  // An empty category counts as "network".
  DouyinError(const std::string& message, std::string_view category = kCategoryNetwork);
  const std::string& category() const noexcept { return category_; }
  const char* type_name() const noexcept override { return "DouyinError"; }

 private:
  std::string category_;
};

// The live site's origin: the real site, or in a development build with VOSKETRA_LOCAL_DEV=1
// the value of VOSKETRA_DOUYIN_BASE_URL. A malformed override throws config::ConfigError
// rather than silently reaching the real site.
std::string live_site_origin();
// The referrer of every request: the origin followed by "/".
std::string REFERER();

// A stream address; a rendition found in a master playlist also carries its variant key,
// used only for grouping and scoring. Equal addresses are equal whatever their keys.
struct HlsVariantUrl {
  std::string url;
  std::optional<std::string> variant_key;

  HlsVariantUrl() = default;
  HlsVariantUrl(std::string text) : url(std::move(text)) {}  // NOLINT: plain addresses convert
  HlsVariantUrl(const char* text) : url(text) {}             // NOLINT
  HlsVariantUrl(std::string text, std::optional<std::string> key)
      : url(std::move(text)), variant_key(std::move(key)) {}
  bool operator==(const HlsVariantUrl& other) const { return url == other.url; }
};

// ---- Text functions and URL heuristics ----------------------------------------------------

std::string clean_page_text(std::string_view text);
std::string clean_stream_url(std::string_view url);
// scheme://host[:port]/path: no query, fragment, path parameters or user information.
std::string mask_stream_url(std::string_view url);
// "hls", "flv" or "" from the address's path.
std::string stream_protocol(std::string_view url);
std::string stream_variant_key(const HlsVariantUrl& url);
int url_hint_score(const HlsVariantUrl& url);
int signed_url_score(std::string_view url);

// ---- Discovery -----------------------------------------------------------------------------

// The room's live page text. Without a session the request is made alone. Throws
// DouyinError ("直播间网页请求失败：…" or "直播间网页返回空内容").
std::string fetch_live_page(const std::string& room_id, int timeout_seconds,
                            http_client::Session* session = nullptr);

// The distinct FLV and HLS addresses of a page, in order of first appearance; audio-only
// addresses are left out.
std::vector<std::string> extract_stream_urls(std::string_view page_text);

struct RoomWebEnterResult {
  std::string status;            // live, offline, unavailable, restricted
  std::string failure_category;  // "", restricted, auth_required
  std::int64_t api_status_code = -1;
  std::optional<std::int64_t> room_status;
  bool offline_confirmed = false;
  std::vector<std::string> urls;
};

// The web player's room API, through `session` so the page's cookies go along. Throws
// DouyinError for transport failures, HTTP errors and unreadable replies.
RoomWebEnterResult fetch_room_web_enter(const std::string& room_id, int timeout_seconds,
                                        http_client::Session& session);

struct HlsLimits {
  std::int64_t max_depth = HLS_MAX_DEPTH;
  std::int64_t max_urls = HLS_MAX_URLS;
  std::int64_t max_response_bytes = HLS_MAX_RESPONSE_BYTES;
};

// The given addresses plus the renditions of the HLS master playlists among them, bounded
// by `limits` (clamped to 0..4 levels, 1..256 addresses, 1..16 MiB per playlist). A playlist
// that cannot be read keeps its own address. Never throws for network failures.
std::vector<HlsVariantUrl> expand_hls_playlists(const std::vector<HlsVariantUrl>& urls,
                                                int timeout_seconds, HlsLimits limits = {},
                                                logging::Logger logger = nullptr);

// The HLS limits of a configuration: stream.hls_max_depth, _urls, _response_bytes, each read
// as an integer (default when unreadable) and clamped to 1 and its maximum.
HlsLimits hls_limits_from_config(const Json& config);

struct HlsVariantRecord {
  std::string url;
  std::vector<std::pair<std::string, std::string>> attributes;  // upper-cased keys
};
// The variant records of a master playlist's text.
std::vector<HlsVariantRecord> extract_hls_variant_records(std::string_view playlist_text);
// The rendition's address resolved against the playlist's, the playlist's query carried to
// bare relative references; nullopt when it does not resolve to an http(s) address.
std::optional<std::string> resolve_hls_variant_url(std::string_view playlist_url,
                                                   std::string_view reference);

// ---- Verification and ranking --------------------------------------------------------------

std::vector<HlsVariantUrl> prepare_probe_candidates(const std::vector<HlsVariantUrl>& urls,
                                                    std::int64_t maximum);

// ffprobe's verdict on one address: a verified stream record, or nullopt.
std::optional<Json> probe_stream(const HlsVariantUrl& url, int timeout_seconds);

std::string quality_label(std::int64_t width, std::int64_t height);

using StreamRank = std::tuple<std::int64_t, std::int64_t, std::int64_t, double, std::int64_t, int>;
// (short side, long side, pixels, fps, bitrate, codec score); larger is better.
StreamRank stream_rank(const Json& stream);

// Detects the room's state. Network and probe failures become part of the result.
Json detect_live_stream(const std::string& room_id, const Json& config,
                        logging::Logger logger = nullptr);

// The result without any full stream address: safe for logs, files and heartbeats.
Json public_result(const Json& result);

// Number readers for ffprobe fields: "30000/1001" -> 29.97 (3 decimals), junk -> 0.0;
// an integer with its fraction cut off, junk -> 0.
using utils::parse_frame_rate;
std::int64_t parse_integer(const Json& value);

}  // namespace vosketra::douyin
