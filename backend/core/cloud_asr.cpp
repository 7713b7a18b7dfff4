/*
 * Shrinks audio with FFmpeg before an upload and reshapes the recognition reply into a transcript
 * with timed segments. The two public functions share no state and do not call each other; neither
 * sends anything over the network itself. Reading the reply goes through small helpers that turn
 * missing or mistyped members into null, empty text or zero, so a damaged word or utterance is
 * skipped or patched instead of failing the whole reply. A reply with no object `result`, or with
 * no text at all, is refused with CloudASRError.
 */
#include "core/cloud_asr.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/media_probe.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/utils.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::cloud_asr {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kCompressionTimeout{900};

// The pointer refers into `object`, so it must not outlive it. Null stands for both a missing key
// and a non-object, which lets callers chain lookups without checking types first.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string trimmed_text(const Json* value) {
  return value == nullptr || !value->is_string() ? std::string()
                                                 : text::trim(value->get<std::string>());
}

// Milliseconds of the service as seconds to 3 decimals, never negative; unreadable gives 0.
double seconds_of(const Json* milliseconds) {
  double value = 0.0;
  if (milliseconds != nullptr && milliseconds->is_number() && !milliseconds->is_boolean()) {
    value = milliseconds->get<double>();
  } else if (milliseconds != nullptr && milliseconds->is_string()) {
    try {
      // std::stod throws on text that does not start with a number and on values out of range;
      // both end up as 0.
      value = std::stod(milliseconds->get<std::string>());
    } catch (const std::exception&) {
      value = 0.0;
    }
  }
  // Written as a negated comparison so that NaN, which std::stod accepts as text, also becomes 0.
  if (!(value > 0.0)) {
    return 0.0;
  }
  return std::max(0.0, numbers::round_decimals(value / 1000.0, 3));
}

}  // namespace

fs::path compress_audio_for_upload(const fs::path& audio, const fs::path& output,
                                   const std::string& bitrate) {
  const auto ffmpeg = platform::find_program("ffmpeg");
  if (!ffmpeg) {
    throw CloudASRError("没有找到 FFmpeg，无法准备云端音频");
  }
  platform::SpawnOptions options = utils::subprocess_no_window_kwargs();
  // `-y` lets FFmpeg replace an existing output instead of asking, and `0:a:0` takes the first
  // audio stream, so an input without audio makes the run fail.
  options.argv = {
      ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-y",   "-i",  audio.string(),
      "-map",           "0:a:0",        "-vn",       "-ac",   "1",    "-ar", "16000",
      "-c:a",           "libopus",      "-b:a",      bitrate, "-vbr", "on",  "-application",
      "voip",           output.string()};
  platform::CaptureResult result;
  try {
    result = platform::run_capture(std::move(options), kCompressionTimeout);
  } catch (const std::exception& error) {
    throw CloudASRError("云端音频压缩失败：" + media_probe::sanitize_process_detail(error));
  }
  if (result.timed_out) {
    throw CloudASRError("云端音频压缩失败：FFmpeg 超时");
  }
  std::error_code error;
  const bool written = fs::is_regular_file(output, error) && fs::file_size(output, error) > 0;
  // The exit status alone is not enough: a run that ends with 0 but leaves an absent or empty file
  // counts as failed too.
  if (result.exit_status != 0 || !written) {
    std::string detail = text::trim(result.standard_error);
    if (detail.empty()) {
      detail = text::trim(result.standard_output);
    }
    throw CloudASRError("云端音频压缩失败：" +
                        (detail.empty() ? std::string("FFmpeg 没有生成音频")
                                        : media_probe::sanitize_process_detail(detail)));
  }
  return output;
}

Json normalize_cloud_response(const Json& reply) {
  if (!reply.is_object()) {
    throw CloudASRError("云端字幕响应不是 JSON 对象");
  }
  const Json* result = member(reply, "result");
  if (result == nullptr || !result->is_object()) {
    throw CloudASRError("云端字幕响应缺少 result");
  }
  Json segments = Json::array();
  std::string joined;
  const Json* utterances = member(*result, "utterances");
  if (utterances != nullptr && utterances->is_array()) {
    for (const Json& utterance : *utterances) {
      if (!utterance.is_object()) {
        continue;
      }
      std::string line = trimmed_text(member(utterance, "text"));
      Json words = Json::array();
      std::string word_text;
      const Json* word_list = member(utterance, "words");
      if (word_list != nullptr && word_list->is_array()) {
        for (const Json& word : *word_list) {
          // Runs before the object check because member() answers null for a non-object, which
          // gives empty text here.
          const std::string text_value = trimmed_text(member(word, "text"));
          if (!word.is_object() || text_value.empty()) {
            continue;
          }
          const Json* confidence = member(word, "confidence");
          words.push_back(
              Json{{"start", seconds_of(member(word, "start_time"))},
                   {"end", seconds_of(member(word, "end_time"))},
                   {"word", text_value},
                   {"probability",
                    confidence != nullptr && confidence->is_number() ? *confidence : Json()}});
          word_text += text_value;
        }
      }
      // Word texts are joined without spaces to stand in for a missing utterance text.
      if (line.empty()) {
        line = word_text;
      }
      if (line.empty()) {
        continue;
      }
      double start = seconds_of(member(utterance, "start_time"));
      double end = seconds_of(member(utterance, "end_time"));
      // Unusable utterance times are taken from the words: with 0 and 0, and words spanning 1.2 to
      // 2.0, the segment becomes 1.2 to 2.0.
      if (end <= start && !words.empty()) {
        start = words.front()["start"].get<double>();
        end = words.back()["end"].get<double>();
      }
      // Still no positive length, so the segment gets 0.1 s: a start of 3.2 gives an end of 3.3.
      if (end <= start) {
        end = numbers::round_decimals(start + 0.1, 3);
      }
      // The id is the count of segments kept so far, so ids run from 0 without gaps even when
      // utterances were skipped.
      segments.push_back(Json{{"id", segments.size()},
                              {"start", start},
                              {"end", end},
                              {"text", line},
                              {"avg_logprob", nullptr},
                              {"no_speech_prob", nullptr},
                              {"words", words}});
      joined += line;
    }
  }
  std::string whole = trimmed_text(member(*result, "text"));
  if (whole.empty()) {
    whole = joined;
  }
  // Text without usable utterances becomes one segment over the whole audio: a duration of 4200 ms
  // ends at 4.2, a missing one at 0.1.
  if (segments.empty() && !whole.empty()) {
    const Json audio_info = member(reply, "audio_info") != nullptr ? reply["audio_info"] : Json();
    segments.push_back(Json{{"id", 0},
                            {"start", 0.0},
                            {"end", std::max(seconds_of(member(audio_info, "duration")), 0.1)},
                            {"text", whole},
                            {"avg_logprob", nullptr},
                            {"no_speech_prob", nullptr},
                            {"words", Json::array()}});
  }
  if (segments.empty()) {
    throw CloudASRError("云端字幕响应中没有可用文字");
  }
  return Json{{"text", whole}, {"segments", segments}, {"language", "zh"}};
}

}  // namespace vosketra::cloud_asr
