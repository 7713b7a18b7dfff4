// A stand-in for the Douyin live site on 127.0.0.1 (ephemeral port): live pages, the room
// API, HLS master and media playlists and real FFmpeg-made streams (pre-made FLV and HLS/TS
// files, or FLV produced in real time per request), scripted per test and recording every
// request. Point the product at it with LocalSiteEnv. Thread-safe: the server runs on its
// own threads; scripting and reading the record may happen from the test thread at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "fakes/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vosketra::testing {

// One scripted answer.
struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Set-Cookie", "a=b"}
  std::chrono::milliseconds delay{0};                        // before answering
  // Announces this Content-Length instead of the body's size; the body is sent as far as
  // it goes and the connection is then closed (an "oversized" or broken answer).
  std::optional<std::size_t> announced_length;
};

// `path` is the target without the query, as sent.
struct RecordedLiveSiteRequest : RecordedRequestHead {
  std::string query;  // raw text after "?", as sent (order and escapes kept)
};

// What FFmpeg makes from lavfi sources (testsrc2 and a sine tone).
struct FakeMediaSpec {
  int width = 320;
  int height = 180;
  int fps = 25;
  std::string codec = "h264";  // "h264" (libx264) or "hevc" (libx265; HLS/TS only)
  double seconds = 2.0;
  bool audio = true;
  // Live FLV only: how many times faster than real time FFmpeg sends the stream, so a test
  // can record minutes of media in seconds of waiting.
  double read_rate = 1.0;
};

class FakeLiveSite {
 public:
  FakeLiveSite();  // listening when constructed
  ~FakeLiveSite();
  FakeLiveSite(const FakeLiveSite&) = delete;
  FakeLiveSite& operator=(const FakeLiveSite&) = delete;

  int port() const { return server_.port(); }
  // "http://127.0.0.1:<port>", the value for VOSKETRA_DOUYIN_BASE_URL.
  std::string origin() const;
  // origin() + path.
  std::string url(const std::string& path) const;

  // The live page "/<room_id>". Unscripted rooms answer 404.
  void set_live_page(const std::string& room_id, FakeReply reply);
  // The room API "/webcast/room/web/enter/" for web_rid=<room_id>. Unscripted rooms answer 404.
  void set_room_api(const std::string& room_id, FakeReply reply);
  // Any other path (playlists, odd answers). Paths under /media/ and /live/ are taken by streams.
  void set_reply(const std::string& path, FakeReply reply);

  // A room API body: {"status_code": code, "data": {"data": [{"status": room_status,
  // "stream_url": stream_url}]}}.
  static FakeReply room_api_reply(int room_status, const Json& stream_url, int status_code = 0);
  // A page embedding the addresses in a JSON script block, slashes escaped as "\/".
  static FakeReply live_page_with(const std::vector<std::string>& addresses);
  // A master playlist listing (attributes, reference) pairs.
  static FakeReply master_playlist(
      const std::vector<std::pair<std::string, std::string>>& variants);

  // An HLS/TS stream made once by FFmpeg; returns the media playlist's path
  // ("/media/<name>/index.m3u8"). Segments lie beside it. Throws std::runtime_error.
  std::string add_hls_stream(const std::string& name, const FakeMediaSpec& spec);
  // A pre-made FLV file (H.264 only); returns its path ("/media/<name>.flv").
  std::string add_flv_file(const std::string& name, const FakeMediaSpec& spec);
  // An FLV stream that FFmpeg produces in real time for each request (-re), ending after
  // spec.seconds or when the client goes away; returns its path ("/live/<name>.flv").
  std::string add_live_flv(const std::string& name, const FakeMediaSpec& spec);

  std::vector<RecordedLiveSiteRequest> requests() const;
  std::vector<RecordedLiveSiteRequest> requests_for(const std::string& path) const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  void stream_live_flv(const FakeMediaSpec& spec, httplib::Response& response);

  TempDir media_dir_;
  mutable std::mutex mutex_;
  std::map<std::string, FakeReply> replies_;       // by path
  std::map<std::string, FakeReply> room_api_;      // by web_rid
  std::map<std::string, FakeMediaSpec> live_flv_;  // by path
  std::vector<RecordedLiveSiteRequest> requests_;
  // Last, so the server stops before the state its handler uses goes.
  LoopbackServer server_;
};

// Makes a media file from the same lavfi sources (the container follows the extension, e.g.
// .mkv or .mp4). Throws std::runtime_error when FFmpeg fails.
void write_fake_media_file(const FakeMediaSpec& spec, const std::filesystem::path& file);

// Points the product's live-site origin at a fake for the scope (development overrides).
class LocalSiteEnv {
 public:
  explicit LocalSiteEnv(const FakeLiveSite& site);

 private:
  ScopedEnv local_dev_;
  ScopedEnv origin_;
};

}  // namespace vosketra::testing
