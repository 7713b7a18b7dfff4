/*
 * Turns a file path into a checked MediaInfo, and a JSON file into a checked object, with
 * CutterError for the failures it expects. A probe resolves the path, rejects what is not a
 * regular, filled file, runs the shared ffprobe step, and then picks the first video and audio
 * streams out of the payload. Details that are missing or unreadable become 0 or no value, so only
 * a missing video track or duration makes a payload unusable. The functions keep no state of their
 * own here.
 */
#include "clips/cutter_media.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "capture/media_probe.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/contained_dir.hpp"

namespace vosketra::cutter {
namespace fs = std::filesystem;
namespace {

// A missing key and a JSON null both give no value. A value of another type is turned into text
// instead of failing the probe.
std::optional<std::string> optional_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    return std::nullopt;
  }
  return found->is_string() ? found->get<std::string>() : json_text::as_text(*found);
}

// The result points into `streams`, so the caller must keep that array alive and unchanged while
// using it. Entries that are not objects are skipped, and the first match in array order wins.
const Json* first_stream(const Json& streams, std::string_view type) {
  for (const auto& stream : streams) {
    if (!stream.is_object()) {
      continue;
    }
    const auto found = stream.find("codec_type");
    if (found != stream.end() && found->is_string() && found->get<std::string>() == type) {
      return &stream;
    }
  }
  return nullptr;
}

// An average rate that parses to 0 or less gives way to `r_frame_rate`. `stream` must be an
// object, which first_stream ensures, because value() throws on other types.
double stream_fps(const Json& stream) {
  const Json average = stream.value("avg_frame_rate", Json());
  const double fps = utils::parse_frame_rate(average);
  return fps > 0.0 ? fps : utils::parse_frame_rate(stream.value("r_frame_rate", Json()));
}

}  // namespace

Json to_json(const MediaInfo& info) {
  auto optional_json = [](const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
  };
  Json json = Json::object();
  json["path"] = info.path.string();
  json["name"] = info.name;
  json["size_bytes"] = info.size_bytes;
  json["duration_seconds"] = info.duration_seconds;
  json["format_name"] = optional_json(info.format_name);
  json["video"] = Json{{"codec", optional_json(info.video.codec)},
                       {"width", info.video.width},
                       {"height", info.video.height},
                       {"fps", info.video.fps}};
  // The key is written either way: null tells a reader that there is no audio stream, while an
  // object holding zeros means a stream whose numbers could not be read.
  if (info.audio) {
    json["audio"] = Json{{"codec", optional_json(info.audio->codec)},
                         {"sample_rate", info.audio->sample_rate},
                         {"channels", info.audio->channels}};
  } else {
    json["audio"] = nullptr;
  }
  return json;
}

MediaInfo probe_media(const fs::path& path) {
  const fs::path source = utils::resolve_path(path);
  // A folder fails here with the same message as a missing file, because only a regular file
  // passes.
  if (platform::checked_entry_kind(source) != platform::EntryKind::regular) {
    throw CutterError(fmt::format("原视频不存在：{}", source.string()));
  }
  // ffprobe reads the file checked here, whatever its name leads to while it runs.
  const platform::ProgramInput input = platform::ProgramInput::open(source);
  // The size comes from the opened input, before ffprobe is started. If the facts cannot be had,
  // the empty-file check is skipped and the probe decides.
  const std::optional<platform::FileFacts> facts = input.facts();
  if (facts && facts->size == 0) {
    throw CutterError(fmt::format("原视频是空文件：{}", source.string()));
  }
  const Json payload = media_probe::probe_media_payload<CutterError>(input.path());
  // Kept as a local of its own because `video` and `audio` below point into it until the function
  // ends.
  const Json streams = payload.value("streams", Json());
  const Json format = payload.contains("format") && payload["format"].is_object()
                          ? payload["format"]
                          : Json::object();
  const Json* video = streams.is_array() ? first_stream(streams, "video") : nullptr;
  const Json* audio = streams.is_array() ? first_stream(streams, "audio") : nullptr;
  if (video == nullptr) {
    throw CutterError("原视频没有视频轨道");
  }
  const double duration = media_probe::payload_duration_seconds(payload);
  // Written as a negated comparison so that NaN is rejected along with zero and negative
  // durations.
  if (!(duration > 0.0)) {
    throw CutterError("无法读取原视频时长");
  }

  MediaInfo info;
  info.path = source;
  info.name = source.filename().string();
  // Facts are read again after the probe, and this later size is the one recorded; it is 0 when
  // they cannot be read.
  const std::optional<platform::FileFacts> probed = input.facts();
  info.size_bytes = probed ? probed->size : 0;
  info.duration_seconds = numbers::round_decimals(duration, 3);
  info.format_name = optional_text(format, "format_name");
  info.video.codec = optional_text(*video, "codec_name");
  info.video.width = static_cast<int>(int_value(video->value("width", Json())));
  info.video.height = static_cast<int>(int_value(video->value("height", Json())));
  info.video.fps = stream_fps(*video);
  if (audio != nullptr) {
    info.audio = AudioStreamInfo{optional_text(*audio, "codec_name"),
                                 static_cast<int>(int_value(audio->value("sample_rate", Json()))),
                                 static_cast<int>(int_value(audio->value("channels", Json())))};
  }
  return info;
}

// Callers cannot tell a real 0 from an unreadable value here; one that needs the difference must
// check the JSON itself.
double float_value(const Json& value) { return numbers::to_float(value).value_or(0.0); }

std::int64_t int_value(const Json& value) { return numbers::to_int_truncated(value).value_or(0); }

Json read_document(const fs::path& path, std::string_view label) {
  const fs::path target = utils::resolve_path(path);
  // Only a missing entry is refused at this point. Any other problem with the path shows up when
  // the file is read, and is reported by the handlers below.
  if (platform::checked_entry_kind(target) == platform::EntryKind::missing) {
    throw CutterError(fmt::format("{}不存在：{}", label, target.string()));
  }
  Json document;
  // Handlers are tried from top to bottom, so the general one must stay last or it could take the
  // errors that need their own treatment.
  try {
    document = json_text::read_file(target);
  } catch (const json_text::JsonSyntaxError& syntax) {
    throw CutterError(fmt::format("{}JSON格式错误：第{}行", label, syntax.line()));
  } catch (const platform::PathEscapeError&) {
    throw;  // a folder swapped for a link: the caller refuses the work
  } catch (const std::exception& failure) {
    throw CutterError(fmt::format("无法读取{}：{}", label, failure.what()));
  }
  // Valid JSON may still be a list or a plain value; refusing it here lets callers look up keys
  // without checking the root.
  if (!document.is_object()) {
    throw CutterError(fmt::format("{}根节点必须是JSON对象", label));
  }
  return document;
}

}  // namespace vosketra::cutter
