/*
 * Answers loopback GET requests with scripted replies, files encoded beforehand or FLV encoded
 * while it is being sent. Every such request enters through handle, which records it and copies
 * the matching script under mutex_, then does the slow work (delays, file reads, streaming) with
 * the lock released. Pre-made media is written to media_dir_ by a blocking FFmpeg run and found
 * there by its path, whereas a live stream is just a stored spec until a client asks for it. Both
 * kinds share one argument builder, so their pictures and sound come from the same sources.
 */
#include "fakes/fake_live_site.hpp"

#include <httplib.h>
#include <unistd.h>

#include <stdexcept>

#include "base/text.hpp"
#include "capture/douyin.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::testing {
namespace {

constexpr std::string_view kRoomApiPath = "/webcast/room/web/enter/";

// Returns the command up to the encoder settings; the caller must append the output format and
// target, since FFmpeg applies options to the file that follows them. With the default spec the
// video source reads "testsrc2=size=320x180:rate=25".
std::vector<std::string> lavfi_inputs(const FakeMediaSpec& spec, bool realtime) {
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel",
                                   "error",  "-nostdin",     "-y"};
  // Each input is paced on its own, so the option precedes both.
  const std::vector<std::string> pace = {"-readrate", std::to_string(spec.read_rate)};
  if (realtime) {
    args.insert(args.end(), pace.begin(), pace.end());
  }
  args.insert(args.end(), {"-f", "lavfi", "-i",
                           "testsrc2=size=" + std::to_string(spec.width) + "x" +
                               std::to_string(spec.height) + ":rate=" + std::to_string(spec.fps)});
  if (spec.audio) {
    if (realtime) {
      args.insert(args.end(), pace.begin(), pace.end());
    }
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
  }
  // The sources have no end of their own, so this limit is what stops the encoding.
  args.insert(args.end(), {"-t", std::to_string(spec.seconds), "-pix_fmt", "yuv420p"});
  // Any codec text other than "hevc" selects H.264. x265 logs on its own, outside -loglevel, and
  // so needs its own setting to stay quiet.
  if (spec.codec == "hevc") {
    args.insert(args.end(),
                {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"});
  } else {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency"});
  }
  // One key frame per second of video: 25 fps gives "-g 25". HLS segments start at key frames, so
  // the one-second -hls_time depends on this.
  args.insert(args.end(), {"-g", std::to_string(spec.fps)});
  if (spec.audio) {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k"});
  }
  return args;
}

// Blocks until FFmpeg exits, for two minutes at most. A timeout throws just as a non-zero exit
// does.
void run_ffmpeg(std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.argv = std::move(args);
  const auto result = platform::run_capture(std::move(options), std::chrono::minutes(2));
  if (result.exit_status != 0 || result.timed_out) {
    throw std::runtime_error("FFmpeg could not make the fake stream: " + result.standard_error);
  }
}

// JSON reads "\/" as a plain slash, so "/a/b" becomes "\/a\/b" and still parses to the same text.
// It must run on dumped JSON; run earlier, the dump would escape the added backslashes again.
std::string escape_slashes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '/') {
      out += "\\/";
    } else {
      out += c;
    }
  }
  return out;
}

std::string content_type_for(const std::string& path) {
  if (path.ends_with(".m3u8")) {
    return "application/vnd.apple.mpegurl";
  }
  if (path.ends_with(".ts")) {
    return "video/mp2t";
  }
  if (path.ends_with(".flv")) {
    return "video/x-flv";
  }
  return "application/octet-stream";
}

}  // namespace

// The handler uses the maps and the mutex, which are declared before server_ and so exist before
// the first request can arrive.
FakeLiveSite::FakeLiveSite()
    : server_("the fake live site", [this](httplib::Server& server) {
        server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
          handle(request, response);
        });
      }) {}

FakeLiveSite::~FakeLiveSite() = default;

std::string FakeLiveSite::origin() const { return server_.origin(); }

std::string FakeLiveSite::url(const std::string& path) const { return origin() + path; }

// Shares the table of set_reply, so room "123" and path "/123" are one entry and the later call
// wins. It takes no lock itself because set_reply does.
void FakeLiveSite::set_live_page(const std::string& room_id, FakeReply reply) {
  set_reply("/" + room_id, std::move(reply));
}

// All rooms share one path and differ only in web_rid, hence a table of their own. A reply given
// to set_reply for that path is never looked up.
void FakeLiveSite::set_room_api(const std::string& room_id, FakeReply reply) {
  std::lock_guard lock(mutex_);
  room_api_[room_id] = std::move(reply);
}

void FakeLiveSite::set_reply(const std::string& path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

FakeReply FakeLiveSite::room_api_reply(int room_status, const Json& stream_url, int status_code) {
  Json room = {{"status", room_status}};
  // A null stream_url leaves the member out of the room instead of sending it as null.
  if (!stream_url.is_null()) {
    room["stream_url"] = stream_url;
  }
  FakeReply reply;
  reply.content_type = "application/json";
  reply.body =
      json_text::dump_compact(Json{{"status_code", status_code}, {"data", {{"data", {room}}}}});
  return reply;
}

FakeReply FakeLiveSite::live_page_with(const std::vector<std::string>& addresses) {
  Json streams = Json::array();
  for (const auto& address : addresses) {
    streams.push_back(address);
  }
  FakeReply reply;
  reply.body =
      "<!DOCTYPE html><html><head><title>直播间</title></head><body>"
      "<script>self.__pace_f.push(" +
      escape_slashes(json_text::dump_compact(Json{{"streams", streams}})) +
      ")</script></body></html>";
  return reply;
}

FakeReply FakeLiveSite::master_playlist(
    const std::vector<std::pair<std::string, std::string>>& variants) {
  FakeReply reply;
  reply.content_type = "application/vnd.apple.mpegurl";
  reply.body = "#EXTM3U\n#EXT-X-VERSION:3\n";
  // Variants keep the caller's order, and both texts go in unchanged, so a reference may be
  // relative or a full URL.
  for (const auto& [attributes, reference] : variants) {
    reply.body += "#EXT-X-STREAM-INF:" + attributes + "\n" + reference + "\n";
  }
  return reply;
}

std::string FakeLiveSite::add_hls_stream(const std::string& name, const FakeMediaSpec& spec) {
  const auto folder = media_dir_ / name;
  std::filesystem::create_directories(folder);
  auto args = lavfi_inputs(spec, false);
  // List size 0 keeps every segment in the playlist instead of only the latest few.
  args.insert(args.end(),
              {"-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_segment_filename",
               (folder / "seg_%03d.ts").string(), (folder / "index.m3u8").string()});
  run_ffmpeg(std::move(args));
  return "/media/" + name + "/index.m3u8";
}

std::string FakeLiveSite::add_flv_file(const std::string& name, const FakeMediaSpec& spec) {
  auto args = lavfi_inputs(spec, false);
  args.insert(args.end(), {"-f", "flv", (media_dir_ / (name + ".flv")).string()});
  run_ffmpeg(std::move(args));
  return "/media/" + name + ".flv";
}

// No -f is passed, so FFmpeg picks the container from the file name; -y replaces an existing file.
void write_fake_media_file(const FakeMediaSpec& spec, const std::filesystem::path& file) {
  auto args = lavfi_inputs(spec, false);
  args.push_back(file.string());
  run_ffmpeg(std::move(args));
}

// Nothing is encoded here. Each request starts its own FFmpeg from the beginning of the stream,
// and the spec's codec is ignored in favour of H.264.
std::string FakeLiveSite::add_live_flv(const std::string& name, const FakeMediaSpec& spec) {
  const std::string path = "/live/" + name + ".flv";
  std::lock_guard lock(mutex_);
  live_flv_[path] = spec;
  return path;
}

std::vector<RecordedLiveSiteRequest> FakeLiveSite::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Filters the copy made by requests(), which takes the lock, so mutex_ must not be held on entry.
std::vector<RecordedLiveSiteRequest> FakeLiveSite::requests_for(const std::string& path) const {
  return requests_to(requests(), path);
}

void FakeLiveSite::handle(const httplib::Request& request, httplib::Response& response) {
  RecordedLiveSiteRequest record;
  const auto question = request.target.find('?');
  record.record_head(request, request.target.substr(0, question));
  record.query = question == std::string::npos ? "" : request.target.substr(question + 1);
  std::optional<FakeReply> reply;
  std::optional<FakeMediaSpec> live;
  {
    // The record is stored before any answer goes out, even a 404, so a client that has its answer
    // can already find its request. Copying the script out lets a delayed or streaming reply run
    // without blocking the test thread.
    std::lock_guard lock(mutex_);
    requests_.push_back(record);
    // An unscripted room does not fall through to the other tables and ends as 404. For other
    // paths a scripted reply wins over a live stream.
    if (record.path == kRoomApiPath) {
      const auto found = room_api_.find(request.get_param_value("web_rid"));
      if (found != room_api_.end()) {
        reply = found->second;
      }
    } else if (auto found = replies_.find(record.path); found != replies_.end()) {
      reply = found->second;
    } else if (auto stream = live_flv_.find(record.path); stream != live_flv_.end()) {
      live = stream->second;
    }
  }
  if (live) {
    stream_live_flv(*live, response);
    return;
  }
  // A scripted reply also wins over a file of the same path. "/media/" is seven characters, so
  // "/media/a/index.m3u8" looks up "a/index.m3u8".
  if (!reply && record.path.starts_with("/media/") && record.path.find("..") == std::string::npos) {
    const auto file = media_dir_ / record.path.substr(7);
    if (std::filesystem::is_regular_file(file)) {
      response.set_content(read_file(file), content_type_for(record.path));
      return;
    }
  }
  if (!reply) {
    response.status = 404;
    response.set_content("not found", "text/plain");
    return;
  }
  if (reply->delay.count() > 0) {
    std::this_thread::sleep_for(reply->delay);
  }
  response.status = reply->status;
  for (const auto& [key, value] : reply->headers) {
    response.set_header(key, value);
  }
  if (reply->announced_length) {
    // The provider runs after this function has returned and reply is gone, so it shares ownership
    // of the body. With 100 bytes announced and 10 present, the first call sends 10 and the next,
    // at offset 10, returns false.
    auto body = std::make_shared<std::string>(reply->body);
    response.set_content_provider(
        *reply->announced_length, reply->content_type,
        [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            return false;  // announced more than there is: close the connection
          }
          return sink.write(body->data() + offset, body->size() - offset);
        });
    return;
  }
  response.set_content(reply->body, reply->content_type);
}

void FakeLiveSite::stream_live_flv(const FakeMediaSpec& spec, httplib::Response& response) {
  FakeMediaSpec realtime = spec;
  realtime.codec = "h264";
  platform::SpawnOptions options;
  options.argv = lavfi_inputs(realtime, true);
  options.argv.insert(options.argv.end(), {"-f", "flv", "pipe:1"});
  options.standard_output = platform::StreamSpec::pipe();
  // Nothing reads FFmpeg's messages here, and an unread pipe could fill up and stall it.
  options.standard_error = platform::StreamSpec::null();
  // Shared by both callbacks below, which outlive this call.
  auto child = std::make_shared<platform::ChildProcess>(platform::ChildProcess::spawn(options));
  response.set_chunked_content_provider(
      "video/x-flv",
      [child](std::size_t, httplib::DataSink& sink) {
        char buffer[65536];
        // Blocks until FFmpeg has output, so its read rate paces the answer. End of output and a
        // read error both finish the chunked body normally.
        const ssize_t got = ::read(child->stdout_fd(), buffer, sizeof(buffer));
        if (got <= 0) {
          sink.done();
          return true;
        }
        return sink.write(buffer, static_cast<std::size_t>(got));
      },
      [child](bool) {
        // The client went away or the stream ended: FFmpeg must not keep running.
        child->kill();
        // Waiting before the kill could hang, because an FFmpeg blocked on a pipe that nobody
        // reads does not end.
        child->wait();
      });
}

// Needs a site that is already listening, as the port is part of the origin. Only that text is
// taken, so the site must stay alive while the product uses it.
LocalSiteEnv::LocalSiteEnv(const FakeLiveSite& site)
    : local_dev_(std::string(douyin::kLocalDevEnv), "1"),
      origin_(std::string(douyin::kLiveSiteOriginEnv), site.origin()) {}

}  // namespace vosketra::testing
