/*
 * Checks how a room number becomes a verdict on its live stream. The room page is scanned for
 * stream addresses first, and the room API is asked when the page fails or names none; the
 * addresses are then narrowed to candidates, probed and ranked. The early tests feed tables to the
 * functions for single steps, while the DouyinSiteTest cases run against a local fake site that
 * must be given its replies before the call under test. One rule runs through them: live is false
 * only when the room is confirmed offline, and null when nothing could be established.
 */
#include "capture/douyin.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/http_client.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/captured_log.hpp"
#include "support/fake_programs.hpp"
#include "support/fake_reply.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::douyin {
namespace {

using testing::FakeLiveSite;
using testing::FakeMediaSpec;
using testing::FakeReply;
using testing::LocalSiteEnv;
using testing::status_reply;

// ---- Text functions and heuristics -------------------------------------------------------

TEST(TextFunctions, CleanAndMaskAddresses) {
  struct Case {
    std::string input;
    std::string cleaned;
    // Masking keeps scheme, host, port and path. User info, query and fragment go, and so does the
    // path from its first semicolon on, which is why the third row ends at /p.
    std::string masked;
    // Decided by the ending of the path, in upper or lower case. The last row has .m3u8 only in
    // its query, so it has no protocol.
    std::string protocol;
  } cases[] = {
      {"  \"https://pull.example.com/live/a_or4.flv?sign=x%2Fy\\u0026expire=1\\\\\"  ",
       "https://pull.example.com/live/a_or4.flv?sign=x%2Fy&expire=1",
       "https://pull.example.com/live/a_or4.flv", "flv"},
      {"https:\\/\\/h.example.com:8443\\/hls\\/x.m3u8?a=1&amp;b=2",
       "https://h.example.com:8443/hls/x.m3u8?a=1&b=2", "https://h.example.com:8443/hls/x.m3u8",
       "hls"},
      {"'http://user:pw@h.example.com/p;v=1/y.FLV#frag'",
       "http://user:pw@h.example.com/p;v=1/y.FLV#frag", "http://h.example.com/p", "flv"},
      {"http://h.example.com/page?x=.m3u8", "http://h.example.com/page?x=.m3u8",
       "http://h.example.com/page", ""},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(clean_stream_url(item.input), item.cleaned) << item.input;
    // Masking and protocol get the cleaned address, since the raw input may still hold quotes and
    // escapes.
    EXPECT_EQ(mask_stream_url(item.cleaned), item.masked) << item.input;
    EXPECT_EQ(stream_protocol(item.cleaned), item.protocol) << item.input;
  }
  EXPECT_EQ(clean_page_text("a\\u002Fb\\u003ac\\x26d&lt;"), "a/b:c&d<");
}

TEST(TextFunctions, PageScanKeepsOrderDropsAudioAndRepeats) {
  // The first and fourth addresses are escaped differently, as JSON and as HTML, but are equal
  // once cleaned, so one is kept. An address ends at its first media suffix, which turns
  // x.flvx.flv into x.flv. The scheme in capitals does not hide the audio-only address from the
  // filter.
  const std::string page =
      "<script>{\"a\":\"https:\\/\\/p.example.com\\/live\\/s_hd.flv?sign=ab%3D\\u0026t_id=1\","
      "\"b\":\"HTTPS://p.example.com/live/only_audio.flv\","
      "\"c\":\"http://p.example.com/hls/s_sd.m3u8\",'https://p.example.com/live/"
      "s_hd.flv?sign=ab%3D&amp;t_id=1'"
      " <a href=http://p.example.com/x.flvx.flv>http://p.example.com/.flv</a></script>";
  EXPECT_EQ(extract_stream_urls(page),
            (std::vector<std::string>{"https://p.example.com/live/s_hd.flv?sign=ab%3D&t_id=1",
                                      "http://p.example.com/hls/s_sd.m3u8",
                                      "http://p.example.com/x.flv", "http://p.example.com/.flv"}));
  EXPECT_TRUE(extract_stream_urls("<html>https://p.example.com/a_audio_only.m3u8</html>").empty());
}

TEST(Heuristics, VariantKeysAndScores) {
  struct Case {
    // A plain string converts to an address without a key of its own. The last row passes a key as
    // well, and that key is used in place of one built from the address.
    HlsVariantUrl url;
    // Copies of one rendition on different hosts must share this key, so host and signing
    // parameters are left out. A bare index file takes its folder name along. Quality parameters
    // are lowercased and sorted, and empty or unrelated ones are dropped: Res=1080, width= and
    // quality=HD leave quality=hd&res=1080.
    std::string key;
    int hint;
  } cases[] = {
      {"https://a.example.com/live/stream_or4.flv?sign=1", "stream_or4.flv", 100},
      {"https://b.example.com/live/stream_or4.flv", "stream_or4.flv", 100},
      {"https://a.example.com/app/room/index.flv", "room/index.flv", 40},
      {"https://a.example.com/HLS/Room/INDEX.m3u8?Res=1080&width=&quality=HD&x=1",
       "room/index.m3u8?quality=hd&res=1080", 98},
      {"https://a.example.com/s_uhd_720.m3u8", "s_uhd_720.m3u8", 82},  // order decides
      {"https://a.example.com/s_ld.flv", "s_ld.flv", 15},
      {"https://a.example.com/", "/", 40},
      {HlsVariantUrl("https://a.example.com/hd.m3u8", "hd.m3u8|resolution=1920x1080"),
       "hd.m3u8|resolution=1920x1080", 98},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(stream_variant_key(item.url), item.key) << item.url.url;
    EXPECT_EQ(url_hint_score(item.url), item.hint) << item.url.url;
  }
  EXPECT_EQ(signed_url_score("https://a/x.flv"), 0);
  // Each signing parameter name gives one point, whatever its case: five names, five points.
  EXPECT_EQ(signed_url_score("https://a/x.flv?SIGN=1&expire=2&volcSecret=3&volcTime=4&t_id=5"), 5);
  // One point is for the sign parameter and two are for the length. The address after this one has
  // no signing name, so its 5 points come from length alone.
  EXPECT_EQ(signed_url_score("https://a/x.flv?sign=" + std::string(200, 'a')), 1 + 2);
  EXPECT_EQ(signed_url_score("https://a/x.flv?q=" + std::string(900, 'a')), 5);
}

TEST(Ranking, QualityLabelAndStreamRank) {
  struct LabelCase {
    int width, height;
    // The label follows the shorter side, so portrait and landscape agree, and it falls to the
    // next step below: 1079 is already 720P.
    std::string label;
  } labels[] = {{3840, 2160, "2160P"}, {1440, 2560, "1440P"}, {1080, 1920, "1080P"},
                {1079, 1920, "720P"},  {720, 1280, "720P"},   {960, 540, "540P"},
                {854, 480, "480P"},    {320, 180, "180P"}};
  for (const auto& item : labels) {
    EXPECT_EQ(quality_label(item.width, item.height), item.label);
  }
  auto stream = [](int w, int h, double fps, int bitrate, const char* codec) {
    return Json{{"width", w}, {"height", h}, {"fps", fps}, {"bitrate", bitrate}, {"codec", codec}};
  };
  EXPECT_GT(stream_rank(stream(1080, 1920, 30, 4000, "hevc")),
            stream_rank(stream(1080, 1920, 30, 4000, "h264")));
  // Size comes before everything else: 1080 lines at 25 fps win although the other stream has more
  // frames, more bitrate and the preferred codec.
  EXPECT_GT(stream_rank(stream(1920, 1080, 25, 1000, "h264")),
            stream_rank(stream(1280, 720, 60, 9000, "hevc")));
  // One size: frame rate decides before bitrate.
  EXPECT_GT(stream_rank(stream(1920, 1080, 60, 1000, "h264")),
            stream_rank(stream(1920, 1080, 30, 9000, "h264")));
  // The rank starts with the shorter and then the longer side, so 1080x1920 and 1920x1080 both
  // begin with 1080 and 1920.
  const auto portrait = stream_rank(stream(1080, 1920, 30, 1, "h264"));
  const auto landscape = stream_rank(stream(1920, 1080, 30, 1, "h264"));
  EXPECT_EQ(std::get<0>(portrait), std::get<0>(landscape));
  EXPECT_EQ(std::get<1>(portrait), std::get<1>(landscape));
  // The codec is the last thing compared, at index 5. H265 counts as HEVC in either case, and an
  // unknown codec gets 0.
  EXPECT_EQ(std::get<5>(stream_rank(stream(1, 1, 1, 1, "H265"))), 2);
  EXPECT_EQ(std::get<5>(stream_rank(stream(1, 1, 1, 1, "vp9"))), 0);
}

TEST(Ranking, ProbeCandidatesTakeOneSignedCopyPerQuality) {
  // Five addresses, but three keys. For room_or4.flv the cdn2 and cdn3 copies have two signing
  // parameters each and the same length, so the earlier one stays, and the cdn1 copy with one
  // parameter loses. The result is ordered by quality hint and not by position, so the first
  // address comes out last.
  const std::vector<HlsVariantUrl> urls = {
      "https://cdn1.example.com/live/room_sd.flv",
      "https://cdn1.example.com/live/room_or4.flv?sign=1",
      "https://cdn2.example.com/live/room_or4.flv?sign=1&expire=2",
      "https://cdn3.example.com/live/room_or4.flv?sign=1&expire=3",
      "https://cdn2.example.com/live/room_hd.flv",
  };
  const auto candidates = prepare_probe_candidates(urls, 8);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].url, "https://cdn2.example.com/live/room_or4.flv?sign=1&expire=2");
  EXPECT_EQ(candidates[1].url, "https://cdn2.example.com/live/room_hd.flv");
  EXPECT_EQ(candidates[2].url, "https://cdn1.example.com/live/room_sd.flv");
  // The limit counts qualities after copies have been merged.
  EXPECT_EQ(prepare_probe_candidates(urls, 1).size(), 1u);

  // Equal signing: the longer address in characters wins, not in bytes.
  const auto longer =
      prepare_probe_candidates({"https://a.example.com/live/s_hd.flv?k=\u00e9\u00e9",
                                "https://a.example.com/live/s_hd.flv?k=abc"},
                               8);
  // The value éé is two characters in four bytes, and abc is three in three. A comparison of byte
  // lengths would keep the other address.
  ASSERT_EQ(longer.size(), 1u);
  EXPECT_EQ(longer[0].url, "https://a.example.com/live/s_hd.flv?k=abc");
}

TEST(Hls, VariantRecordsAndResolution) {
  // Holds what a parser may trip over: a byte order mark, a comment between a tag and its address,
  // a quoted address, CRLF, lowercase attribute names, and a comma inside the quoted CODECS value.
  const std::string master =
      "\xEF\xBB\xBF#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=640x360\n"
      "#comment\n\"low.m3u8\"\r\n#EXT-X-STREAM-INF:bandwidth=900000,resolution=\"1280x720\","
      "CODECS=\"avc1.64001f,mp4a.40.2\"\nlow.m3u8\n#EXT-X-STREAM-INF:RESOLUTION=1920x1080\n"
      "https://other.example.com/abs/hd.m3u8?own=1\nstray.m3u8\n";
  const auto records = extract_hls_variant_records(master);
  // The second low.m3u8 is a repeat, so the first record keeps its 640x360. The stray address has
  // no stream tag before it and is left out.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].url, "low.m3u8");
  EXPECT_EQ(records[0].attributes, (std::vector<std::pair<std::string, std::string>>{
                                       {"BANDWIDTH", "500000"}, {"RESOLUTION", "640x360"}}));
  EXPECT_EQ(records[1].url, "https://other.example.com/abs/hd.m3u8?own=1");

  const std::string base = "https://m.example.com/live/a/master.m3u8?sign=s%2B1&expire=9";
  struct Case {
    std::string reference;
    // A relative reference without a query takes over the query of the master playlist, or its
    // signature would be lost. One with its own query keeps that, and one on another host gets
    // none. An empty reference and a scheme other than HTTP give no address.
    std::optional<std::string> resolved;
  } cases[] = {
      {"hd.m3u8", "https://m.example.com/live/a/hd.m3u8?sign=s%2B1&expire=9"},
      {"../b/sd.m3u8", "https://m.example.com/live/b/sd.m3u8?sign=s%2B1&expire=9"},
      {"/root.m3u8?own=1", "https://m.example.com/root.m3u8?own=1"},
      {"//cdn.example.com/x.m3u8", "https://cdn.example.com/x.m3u8"},
      {"", std::nullopt},
      {"ftp://h/x.m3u8", std::nullopt},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(resolve_hls_variant_url(base, item.reference), item.resolved) << item.reference;
  }
}

TEST(Numbers, ParseIntegerCutsFractions) {
  struct Case {
    Json input;
    // Fractions are cut and not rounded, so 12.9 gives 12. Null, empty text and words give 0 and
    // do not throw.
    std::int64_t expected;
  } cases[] = {{"1500000", 1500000}, {"12.9", 12}, {7.7, 7}, {"N/A", 0}, {Json(), 0}, {"", 0}};
  for (const auto& item : cases) {
    EXPECT_EQ(parse_integer(item.input), item.expected) << item.input.dump();
  }
  // 30000/1001 is 29.97002997, so the result must have been rounded for this comparison to hold.
  EXPECT_DOUBLE_EQ(parse_frame_rate(Json("30000/1001")), 29.97);
}

TEST(Probe, AProgramThatCannotRunGivesNoRecord) {
  testing::TempDir no_programs;
  // PATH holds just this directory, so ffprobe cannot be found. That must come back as an empty
  // result and not as an exception.
  testing::ScopedEnv path("PATH", no_programs.path().string());
  EXPECT_FALSE(probe_stream("http://127.0.0.1:9/live/a.flv", 1).has_value());
}

TEST(Origin, DevelopmentOverrideIsCheckedAndOnlyWithLocalDev) {
  {
    // With local development unset, the origin variable has no effect and the public site is used.
    testing::ScopedEnv dev(std::string(kLocalDevEnv), std::nullopt);
    testing::ScopedEnv url(std::string(kLiveSiteOriginEnv), "http://127.0.0.1:1");
    EXPECT_EQ(REFERER(), "https://live.douyin.com/");
  }
  // Holds until the test ends, as the blocks below change only the origin.
  testing::ScopedEnv dev(std::string(kLocalDevEnv), "1");
  {
    // The trailing slash must not be doubled when the referer is built.
    testing::ScopedEnv url(std::string(kLiveSiteOriginEnv), "http://127.0.0.1:8080/");
    EXPECT_EQ(REFERER(), "http://127.0.0.1:8080/");
  }
  // Another scheme, a path or user info is refused with an error. A quiet return to the public
  // site would send a development run there.
  for (const char* bad : {"ftp://127.0.0.1", "http://127.0.0.1/path", "http://u@127.0.0.1"}) {
    testing::ScopedEnv url(std::string(kLiveSiteOriginEnv), bad);
    EXPECT_THROW(live_site_origin(), config::ConfigError) << bad;
  }
}

// ---- Against the fake live site -------------------------------------------------------------

Json test_config(int minimum_short_side = 100) {
  // The default minimum of 100 lets the small 320x180 test streams count as good enough. Tests
  // about the limit pass their own value.
  return Json{{"monitor", {{"request_timeout_seconds", 5}}},
              {"stream",
               {{"max_probe_candidates", 8},
                {"probe_timeout_seconds", 15},
                {"minimum_short_side", minimum_short_side}}}};
}

class DouyinSiteTest : public ::testing::Test {
 protected:
  FakeLiveSite site;
  // Built from site, so it must be declared after it. Members are destroyed in reverse order, so
  // the environment is restored while the site still exists.
  LocalSiteEnv env{site};
};

TEST_F(DouyinSiteTest, SendsBrowserHeadersAndCarriesThePageCookieToTheRoomApi) {
  FakeReply page;
  page.body = "<html>还没有开播</html>";
  page.headers = {{"Set-Cookie", "ttwid=abc123; Path=/"}};
  site.set_live_page("7001", page);
  site.set_room_api("7001", FakeLiveSite::room_api_reply(4, Json()));

  // The page says in words that the room is not live, yet the room API is asked as well, and its
  // status 4 gives the verdict.
  const Json result = detect_live_stream("7001", test_config());
  EXPECT_EQ(result["status"], "offline");
  EXPECT_EQ(result["live"], false);

  const auto pages = site.requests_for("/7001");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].header("User-Agent"), USER_AGENT);
  EXPECT_EQ(pages[0].header("Referer"), site.origin() + "/");
  EXPECT_EQ(
      pages[0].header("Accept"),
      "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8");
  EXPECT_EQ(pages[0].header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
  EXPECT_EQ(pages[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(pages[0].header("Pragma"), "no-cache");

  const auto api = site.requests_for("/webcast/room/web/enter/");
  ASSERT_EQ(api.size(), 1u);
  // Compared as one string, so the order of the parameters counts too, and so does the empty
  // msToken at the end. Only web_rid changes with the room.
  EXPECT_EQ(api[0].query,
            "aid=6383&app_name=douyin_web&live_id=1&device_platform=web&language=zh-CN&"
            "browser_language=zh-CN&browser_platform=Win32&browser_name=Chrome&"
            "browser_version=126.0.0.0&web_rid=7001&msToken=");
  EXPECT_EQ(api[0].header("Accept"), "application/json,text/plain,*/*");
  EXPECT_EQ(api[0].header("Referer"), site.origin() + "/");
  // Only the name and value are sent back, without the Path attribute.
  EXPECT_EQ(api[0].header("Cookie"), "ttwid=abc123");
}

TEST_F(DouyinSiteTest, RoomApiVerdicts) {
  struct Case {
    std::string room;
    FakeReply reply;
    std::string status;
    std::string category;
    // Status 4 is the only row that confirms offline. A live status without stream data, an error
    // code or another room status leaves it false, so that a refusal is not taken for the end of a
    // broadcast.
    bool offline;
    // Counts addresses after repeats are merged. Room 5 names the same FLV address in flv_pull_url
    // and in stream_data, so three mentions give two. The stream_data value is JSON held in a
    // string and has to be parsed a second time.
    std::size_t urls;
  } cases[] = {
      {"1", FakeLiveSite::room_api_reply(4, Json()), "offline", "", true, 0},
      {"2", FakeLiveSite::room_api_reply(2, Json::object()), "unavailable", "restricted", false, 0},
      {"3", FakeLiveSite::room_api_reply(2, Json(), 4001019), "restricted", "auth_required", false,
       0},
      {"4", FakeLiveSite::room_api_reply(3, Json()), "unavailable", "restricted", false, 0},
      {"5",
       FakeLiveSite::room_api_reply(
           2, Json{{"flv_pull_url", {{"FULL_HD1", "http://p.example.com/a_or4.flv?sign=1"}}},
                   {"live_core_sdk_data",
                    {{"pull_data",
                      {{"stream_data",
                        "{\"data\":{\"origin\":{\"main\":{\"hls\":\"http://p.example.com/o.m3u8\","
                        "\"flv\":\"http://p.example.com/a_or4.flv?sign=1\"}}}}"}}}}}}),
       "live", "", false, 2},
  };
  for (auto& item : cases) {
    site.set_room_api(item.room, item.reply);
    // A new session for each row, so no cookie carries over from the room before.
    http_client::Session session;
    const auto result = fetch_room_web_enter(item.room, 5, session);
    EXPECT_EQ(result.status, item.status) << item.room;
    EXPECT_EQ(result.failure_category, item.category) << item.room;
    EXPECT_EQ(result.offline_confirmed, item.offline) << item.room;
    EXPECT_EQ(result.urls.size(), item.urls) << item.room;
  }
  FakeReply not_json;
  not_json.body = "<html>";
  site.set_room_api("6", not_json);
  http_client::Session session;
  try {
    // A body that cannot be parsed is thrown as an error, unlike the refusals above, which come
    // back as a result.
    fetch_room_web_enter("6", 5, session);
    FAIL() << "expected DouyinError";
  } catch (const DouyinError& error) {
    EXPECT_STREQ(error.what(), "直播间接口返回了无法解析的数据");
    EXPECT_EQ(error.category(), "restricted");
  }
}

TEST_F(DouyinSiteTest, FailuresNeverConfirmOffline) {
  // Headers, then the connection closes: the API gives no answer at all.
  FakeReply unreachable;
  unreachable.announced_length = 64;
  const std::string audio_only_page =
      "<html>" + site.url("/live/room_only_audio.flv?sign=1") + "</html>";
  struct Case {
    std::string room;
    int page_status;
    std::string page_body;
    std::optional<FakeReply> api;
    std::string status;
    // When page and API both fail, the category comes from the API: page 429 with API 401 gives
    // auth_required, and page 403 with API 503 gives network. A confirmed offline room has an
    // empty category even if its page was refused.
    std::string category;
  } cases[] = {
      {"11", 429, "refused", FakeLiveSite::room_api_reply(4, Json()), "offline", ""},
      {"12", 429, "refused", status_reply(401, "no", "text/plain"), "source_unavailable",
       "auth_required"},
      {"13", 403, "refused", status_reply(503, "down", "text/plain"), "source_unavailable",
       "network"},
      {"14", 200, "   ", FakeLiveSite::room_api_reply(2, Json::object()), "source_unavailable",
       "restricted"},
      {"15", 403, "refused", unreachable, "source_unavailable", "network"},
      // An audio-only address is no stream: the room API is still asked.
      {"16", 200, audio_only_page, FakeLiveSite::room_api_reply(4, Json()), "offline", ""},
  };
  for (auto& item : cases) {
    site.set_live_page(item.room, status_reply(item.page_status, item.page_body));
    if (item.api) {
      site.set_room_api(item.room, *item.api);
    }
    const Json result = detect_live_stream(item.room, test_config());
    EXPECT_EQ(result["status"], item.status) << item.room;
    EXPECT_EQ(result["failure_category"], item.category) << item.room;
    if (item.status == "offline") {
      EXPECT_EQ(result["live"], false);
      EXPECT_EQ(result["discovery_method"], "webcast_room_web_enter");
      EXPECT_EQ(result["offline_evidence"]["reliable"], true);
      EXPECT_EQ(result["offline_evidence"]["room_status"], 4);
    } else {
      // Null means unknown. With false here, a caller would take a network fault for a broadcast
      // that has ended.
      EXPECT_TRUE(result["live"].is_null()) << item.room;
      EXPECT_FALSE(result.contains("offline_evidence"));
      EXPECT_EQ(result["discovery_method"], "public_live_page+webcast_room_web_enter");
      EXPECT_EQ(result["quality_diagnostic"]["status"], "source_detection_limited");
    }
  }
}

TEST_F(DouyinSiteTest, PageErrorsAreCategorisedByStatus) {
  struct Case {
    int status;
    // The last row has status 200 with nothing but whitespace, which is an error like a refusal
    // and not a page without streams.
    std::string body;
    std::string message;
    std::string category;
  } cases[] = {{401, "x", "直播间网页请求失败：HTTP 401", "auth_required"},
               {418, "x", "直播间网页请求失败：HTTP 418", "restricted"},
               {500, "x", "直播间网页请求失败：HTTP 500", "network"},
               {200, " \n\t ", "直播间网页返回空内容", "restricted"}};
  for (const auto& item : cases) {
    // The same room is used for every row, and each reply replaces the one before.
    site.set_live_page("21", status_reply(item.status, item.body));
    try {
      fetch_live_page("21", 5);
      FAIL() << item.status;
    } catch (const DouyinError& error) {
      EXPECT_EQ(error.what(), item.message);
      EXPECT_EQ(error.category(), item.category);
    }
  }
}

TEST_F(DouyinSiteTest, OversizedPlaylistIsNotReadAndKeepsItsAddress) {
  FakeReply big = FakeLiveSite::master_playlist({{"RESOLUTION=1920x1080", "hd.m3u8"}});
  // The real body is tiny; only the announced 3 MB is over the limit. If the body were read,
  // hd.m3u8 would show up as a second result.
  big.announced_length = 3 * 1024 * 1024;
  site.set_reply("/big/master.m3u8", big);
  const auto result = expand_hls_playlists({site.url("/big/master.m3u8")}, 5);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].url, site.url("/big/master.m3u8"));

  // Asks the client directly, to show that the announced length stops the transfer before a byte
  // of the body is kept.
  http_client::Request request;
  request.url = site.url("/big/master.m3u8");
  request.max_body_bytes = HLS_MAX_RESPONSE_BYTES;
  const auto response = http_client::get(request);
  EXPECT_EQ(response.limit, http_client::BodyLimit::announced_over);
  EXPECT_TRUE(response.body.empty());

  FakeReply long_body;
  long_body.body = std::string(5000, '#');
  site.set_reply("/long.m3u8", long_body);
  // The three limits are depth, number of addresses and bytes for a response. This body announces
  // no false length, so its 5000 bytes run into the cap of 1000 while being read, and the address
  // is kept all the same.
  const auto capped = expand_hls_playlists({site.url("/long.m3u8")}, 5, {2, 32, 1000});
  EXPECT_EQ(capped.size(), 1u);
}

TEST_F(DouyinSiteTest, SignedMasterQueryReachesRelativeRenditions) {
  // The playlist lists hd.m3u8 twice and sd.m3u8 first. The result must hold hd once and ahead of
  // sd.
  site.set_reply("/hls/master.m3u8", FakeLiveSite::master_playlist(
                                         {{"BANDWIDTH=800000,RESOLUTION=1280x720", "sd.m3u8"},
                                          {"BANDWIDTH=3000000,RESOLUTION=1920x1080", "hd.m3u8"},
                                          {"BANDWIDTH=3000000,RESOLUTION=1920x1080", "hd.m3u8"}}));
  site.set_reply("/hls/hd.m3u8",
                 FakeLiveSite::master_playlist({{"RESOLUTION=1920x1080", "deeper.m3u8"}}));
  const std::string master = site.url("/hls/master.m3u8?sign=abc%2F1&expire=99");
  const auto result = expand_hls_playlists({master, site.url("/x_or4.flv")}, 5);
  std::vector<std::string> urls;
  for (const auto& item : result) {
    urls.push_back(item.url);
  }
  // Given addresses come first in their own order, then the renditions level by level, the larger
  // resolution first. The signature passes through both levels with its %2F unchanged, since
  // decoding it could make it invalid.
  EXPECT_EQ(urls, (std::vector<std::string>{master, site.url("/x_or4.flv"),
                                            site.url("/hls/hd.m3u8?sign=abc%2F1&expire=99"),
                                            site.url("/hls/sd.m3u8?sign=abc%2F1&expire=99"),
                                            site.url("/hls/deeper.m3u8?sign=abc%2F1&expire=99")}));
  // The key joins file name and attributes in a fixed order, with resolution before bandwidth
  // although the playlist has them the other way round.
  EXPECT_EQ(result[2].variant_key, "hd.m3u8|resolution=1920x1080&bandwidth=3000000");
  const auto fetched = site.requests_for("/hls/hd.m3u8");
  // Fetched once although it is listed twice.
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].query, "sign=abc%2F1&expire=99");
  EXPECT_TRUE(site.requests_for("/hls/deeper.m3u8").empty());  // depth 2 is listed, not fetched
  EXPECT_TRUE(fetched[0].header("Cookie").empty());

  // The expansion above has already made requests, so only the difference counts.
  const auto requests_before = site.requests().size();
  // With room for one address, even a given one is dropped: the master stays, and the FLV address
  // after it goes.
  EXPECT_EQ(
      expand_hls_playlists({master, site.url("/x_or4.flv")}, 5, {2, 1, HLS_MAX_RESPONSE_BYTES}),
      (std::vector<HlsVariantUrl>{master}));
  EXPECT_EQ(site.requests().size(), requests_before);  // at the limit nothing is fetched
}

TEST_F(DouyinSiteTest, RenditionsSharingAFileNameStayApartByTheirAttributes) {
  // Both files are called chunks.m3u8. A key made of the file name alone would merge them, and one
  // quality would never be probed.
  site.set_reply("/same/master.m3u8",
                 FakeLiveSite::master_playlist({{"RESOLUTION=1280x720", "sd/chunks.m3u8"},
                                                {"RESOLUTION=1920x1080", "hd/chunks.m3u8"}}));
  const auto result = expand_hls_playlists({site.url("/same/master.m3u8")}, 5);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(stream_variant_key(result[1]), "chunks.m3u8|resolution=1920x1080");
  EXPECT_EQ(stream_variant_key(result[2]), "chunks.m3u8|resolution=1280x720");
  // The master and its two renditions have three different keys, so all stay as candidates.
  EXPECT_EQ(prepare_probe_candidates(result, 8).size(), 3u);
}

TEST_F(DouyinSiteTest, NonMediaBodiesAreUnverified) {
  FakeReply junk;
  // The server answers, but the body is no video, so the probes fail and not the requests.
  junk.body = "这不是视频";
  site.set_reply("/junk/a_or4.flv", junk);
  site.set_reply("/junk/b_hd.flv", junk);
  site.set_live_page("31", FakeLiveSite::live_page_with(
                               {site.url("/junk/a_or4.flv?sign=1"), site.url("/junk/b_hd.flv")}));
  const Json result = detect_live_stream("31", test_config());
  EXPECT_EQ(result["status"], "unverified");
  // Addresses were found and none could be verified, which proves neither live nor offline.
  EXPECT_TRUE(result["live"].is_null());
  EXPECT_EQ(result["failure_category"], "probe_failed");
  EXPECT_EQ(result["discovery_method"], "public_live_page");
  EXPECT_EQ(result["candidate_count"], 2);
  EXPECT_EQ(result["quality_diagnostic"]["checked_url_count"], 2);
  EXPECT_TRUE(result["best_stream"].is_null());
  // The room API is asked only when the page yields no address, and here it gave two.
  EXPECT_TRUE(site.requests_for("/webcast/room/web/enter/").empty());
}

TEST_F(DouyinSiteTest, AHugeAddressFromThePageIsCutInTheLog) {
  // The name of 60,000 characters still ends in _or4.flv, so it counts as a stream address and
  // reaches the log line for candidates.
  const std::string path = "/junk/" + std::string(60'000, 'a') + "_or4.flv";
  site.set_live_page("32", FakeLiveSite::live_page_with({site.url(path + "?sign=1")}));
  auto [logger, log] = testing::CapturedLog::make();
  const Json result = detect_live_stream("32", test_config(), logger);
  EXPECT_EQ(result["candidate_count"], 1);
  const std::string shown = "探测候选1/1：" + site.url("/junk/aaaa");
  bool candidate_logged = false;
  for (const auto& [level, line] : log->records()) {
    // The extra 20 leaves room for words around the cut text, such as the 8 characters of
    // 探测候选1/1：.
    EXPECT_LE(text::length(line), logging::kMaxLoggedTextLength + 20) << text::cut(line, 80);
    if (line.starts_with(shown)) {
      candidate_logged = true;
      // The ellipsis marks the cut. The end of the address, with its suffix, must be gone.
      EXPECT_TRUE(line.ends_with("aaa…")) << text::last(line, 20);
    }
  }
  EXPECT_TRUE(candidate_logged);
}

TEST_F(DouyinSiteTest, HevcWinsATieAndSizeBeatsFrameRate) {
  const auto h264 = site.add_hls_stream("tie_h264", {320, 180, 25, "h264", 2.0});
  const auto hevc = site.add_hls_stream("tie_hevc", {320, 180, 25, "hevc", 2.0});
  // The h264 stream is named first, so a win for hevc cannot come from the order on the page.
  site.set_live_page("41", FakeLiveSite::live_page_with({site.url(h264), site.url(hevc)}));
  const Json tie = detect_live_stream("41", test_config());
  ASSERT_EQ(tie["status"], "live") << tie.dump();
  EXPECT_EQ(tie["best_stream"]["codec"], "hevc");
  EXPECT_EQ(tie["best_stream"]["protocol"], "hls");
  EXPECT_EQ(tie["verified_count"], 2);

  const auto p1080 = site.add_hls_stream("p1080", {1920, 1080, 25, "h264", 1.0});
  const auto p720 = site.add_hls_stream("p720", {1280, 720, 60, "h264", 1.0});
  const auto flv = site.add_flv_file("small", {320, 180, 30, "h264", 1.0});
  const auto tiny = site.add_hls_stream("tiny", {160, 90, 25, "h264", 1.0});
  // The best stream is named last, and it alone has a signed query, which the masking checks below
  // look for.
  site.set_live_page(
      "42", FakeLiveSite::live_page_with(
                {site.url(p720), site.url(tiny), site.url(flv), site.url(p1080 + "?sign=s1")}));
  // The minimum equals the short side of the best stream. Equal is enough, so the status is live
  // and not live_low_quality.
  const Json result = detect_live_stream("42", test_config(1080));
  ASSERT_EQ(result["status"], "live") << result.dump();
  const Json& best = result["best_stream"];
  EXPECT_EQ(best["width"], 1920);
  EXPECT_EQ(best["quality"], "1080P");
  EXPECT_EQ(best["source_quality"], "full_hd_or_better");
  EXPECT_EQ(best["selection_reason"],
            "4条线路通过FFprobe验证；按真实短边、长边、总像素、帧率、码率和编码排序后，"
            "1920x1080、25.000fps排名最高");
  // Four streams were verified, but only the next two in rank are kept as backups: 720p at 60 fps,
  // then the FLV file at 320x180.
  ASSERT_EQ(result["backup_streams"].size(), 2u);
  EXPECT_EQ(result["backup_streams"][0]["fps"], 60.0);
  EXPECT_EQ(result["backup_streams"][1]["protocol"], "flv");
  const Json& profiles = result["quality_diagnostic"]["profiles"];
  // The diagnostic lists every verified stream in order of rank, so the selected one is first and
  // the 160x90 one last.
  ASSERT_EQ(profiles.size(), 4u);
  EXPECT_EQ(profiles[0]["selected"], true);
  for (std::size_t i = 1; i < profiles.size(); ++i) {
    EXPECT_EQ(profiles[i]["selected"], false);
  }
  EXPECT_EQ(profiles[3]["width"], 160);

  // What is shown to others must not carry the signature. The url fields are removed and the
  // masked form stays; the search through the whole text also covers reasons and diagnostics.
  const Json shown = public_result(result);
  EXPECT_FALSE(shown["best_stream"].contains("url"));
  EXPECT_EQ(shown["best_stream"]["masked_url"], site.url(p1080));
  EXPECT_FALSE(shown["backup_streams"][0].contains("url"));
  EXPECT_EQ(json_text::dump_compact(shown).find("sign=s1"), std::string::npos);
  // public_result works on a copy, so the full address is still there in the original.
  EXPECT_TRUE(result["best_stream"].contains("url"));

  const auto probes = site.requests_for(p1080);
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0].header("User-Agent"), USER_AGENT);
  EXPECT_EQ(probes[0].header("Referer"), site.origin() + "/");
}

TEST_F(DouyinSiteTest, LowQualityRoomFromTheRoomApi) {
  const auto small = site.add_live_flv("small_live", {320, 180, 25, "h264", 8.0});
  // The page loads but names no address, which sends detection on to the room API.
  site.set_live_page("51", status_reply(200, "<html>没有地址</html>"));
  site.set_room_api(
      "51", FakeLiveSite::room_api_reply(2, Json{{"flv_pull_url", {{"SD1", site.url(small)}}}}));
  // The stream has a short side of 180 against a minimum of 720.
  const Json result = detect_live_stream("51", test_config(720));
  ASSERT_EQ(result["status"], "live_low_quality") << result.dump();
  // A stream below the minimum is still a live room; only the status tells the difference.
  EXPECT_EQ(result["live"], true);
  EXPECT_EQ(result["discovery_method"], "webcast_room_web_enter");
  EXPECT_EQ(result["reason"], "最高可用流短边只有180像素，低于配置要求720像素");
  EXPECT_EQ(result["best_stream"]["source_quality"], "public_source_limited");
  EXPECT_EQ(result["best_stream"]["source_quality_note"],
            "已同时检查FLV/HLS候选；当前公开网页提供的最高源为320x180，成片放大不会增加真实细节");
  EXPECT_EQ(result["best_stream"]["has_audio"], true);
}

// A probe that runs out of its time (a busy machine) is tried once more with twice the time
// before the room's line counts as unverified; one that fails outright is not.
TEST_F(DouyinSiteTest, AProbeThatRunsOutOfTimeIsTriedAgainBeforeTheLineIsUnverified) {
  const auto real = platform::find_program("ffprobe");
  ASSERT_TRUE(real.has_value());
  const auto live = site.add_live_flv("slow_live", {320, 180, 25, "h264", 8.0});
  site.set_live_page("61", FakeLiveSite::live_page_with({site.url(live)}));
  Json config = test_config();
  // The first probe is held far past its time; the second has 24 s, which no load this suite
  // meets turns into a second time-out.
  config["stream"]["probe_timeout_seconds"] = 10;
  const struct {
    const char* name;
    // Shell text placed in the script below. With exec, sleep takes the place of the shell, so
    // ending the timed-out process ends the wait itself and leaves no child behind.
    std::string first_call;  // what the first probe does
    std::string status;
    int calls;
  } rows[] = {
      {"out of time, then answered", "exec sleep 600", "live", 2},
      {"failed outright", "exit 1", "unverified", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // New for each row, so the file that counts the calls starts empty.
    testing::FakePrograms programs;
    const std::filesystem::path calls = programs.path() / "calls";
    // Each call adds a line to the file before it counts them, so only the first call sees 1 and
    // runs first_call. Later calls become the real ffprobe with the same arguments, which is how
    // the second try in the first row gets a true answer.
    programs.add("ffprobe", "#!/bin/sh\necho x >> '" + calls.string() + "'\nif [ $(wc -l < '" +
                                calls.string() + "') -eq 1 ]; then " + row.first_call +
                                "; fi\nexec '" + real->string() + "' \"$@\"\n");
    auto log = testing::CapturedLog::make();
    const Json result = detect_live_stream("61", config, log.first);
    // Room, stream and settings are the same in both rows, so the verdict depends only on how the
    // first probe failed.
    EXPECT_EQ(result["status"], row.status) << result.dump();
    const std::string called = testing::read_file(calls);
    // One line for each start of the program: 2 after a time-out, 1 after a plain failure.
    EXPECT_EQ(std::count(called.begin(), called.end(), '\n'), row.calls);
    const auto records = log.second->records();
    const bool retried = std::any_of(records.begin(), records.end(), [](const auto& record) {
      return record.second.find("候选流探测超时") != std::string::npos;
    });
    // The log must agree with the count: the time-out message appears exactly when there was a
    // second call.
    EXPECT_EQ(retried, row.calls == 2);
  }
}

}  // namespace
}  // namespace vosketra::douyin
