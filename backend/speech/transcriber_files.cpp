// Subtitle lines from the engine result, the three transcript files of a segment and the
// session run with its manifest.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "config/session_layout.hpp"
#include "config/utils.hpp"
#include "speech/cloud_proxies.hpp"
#include "speech/transcriber.hpp"

namespace vosketra::transcriber {
namespace {

namespace fs = std::filesystem;

// These are whole UTF-8 strings, because the full-width marks take several bytes each. The ASCII
// full stop is not among them, so a text such as "3.5" never counts as a sentence end.
constexpr std::string_view kSentenceEnds[] = {"。", "！", "？", "!", "?", "；", ";"};
constexpr std::string_view kCommas[] = {"，", ","};
// 9999:59:59,999, the longest time an SRT line is written with.
constexpr double kMaximumSrtMilliseconds = 35'999'999'999.0;

using json_text::member;

// Takes a pointer so that the result of member() can be tested directly; a missing member then
// simply fails the test.
bool is_plain_number(const Json* value) {
  return value != nullptr && value->is_number() && !value->is_boolean();
}

// The range check keeps the bytes of multi-byte characters away from isalnum, whose answer for
// them depends on the locale.
bool ascii_alnum(unsigned char c) { return c < 0x80 && std::isalnum(c) != 0; }

// The last code point of a UTF-8 text as its own UTF-8 bytes.
std::string last_character(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  // Continuation bytes have the bit form 10xxxxxx, so the walk goes back to the first byte that
  // lacks it. For "好。" (E5 A5 BD E3 80 82) it passes 82 and 80, stops at E3 and returns "。".
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return text.substr(start);
}

// Puts a blank only between two ASCII letters or digits: "hello" and "world" give "hello world",
// while "你" and "好" give "你好" and "hello" and "," give "hello,". Chinese text therefore gets no
// blanks between its words.
std::string join_token(const std::string& line, const std::string& token_text) {
  // Tokens are trimmed before they join, so trimming the line only drops trailing blanks.
  const std::string left = text::trim(line);
  const std::string token = text::trim(token_text);
  if (left.empty()) {
    return token;
  }
  if (token.empty()) {
    return left;
  }
  const bool spaced = ascii_alnum(static_cast<unsigned char>(left.back())) &&
                      ascii_alnum(static_cast<unsigned char>(token.front()));
  return spaced ? left + " " + token : left + token;
}

// Characters of the line without its blanks.
std::size_t visible_characters(const std::string& text) {
  // Collapsing first leaves ' ' as the one kind of blank to subtract: "hello world" has 11
  // characters and counts as 10.
  const std::string collapsed = text::collapse_whitespace(text);
  return text::length(collapsed) -
         static_cast<std::size_t>(std::count(collapsed.begin(), collapsed.end(), ' '));
}

// Compares the whole character, not its last byte, since different characters can share a last
// byte. An empty text matches nothing.
bool one_of(const std::string& character, const std::string_view* list, std::size_t size) {
  return std::find(list, list + size, character) != list + size;
}

// The line that is still collecting words. The empty flag is needed because 0.0 is a valid start
// and cannot mark a line that has not begun.
struct OpenLine {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  std::vector<double> probabilities;
  bool empty = true;
};

// Appends the line when it is usable and resets it in either case, so the caller can start the
// next one at once. A dropped line uses up no id, and ids run from 1 without gaps.
void close_line(OpenLine& line, Json& lines) {
  const std::string text = text::collapse_whitespace(line.text);
  // The end is that of the word added last, so words that run backwards in time can leave it at or
  // before the start. Such a line is dropped.
  if (!text.empty() && line.end > line.start) {
    Json entry = Json::object();
    entry["id"] = lines.size() + 1;
    entry["start"] = numbers::round_decimals(line.start, 3);
    entry["end"] = numbers::round_decimals(line.end, 3);
    // Rounded from the exact difference, so it can differ in the last digit from end minus start
    // as stored: 1.0004 to 2.0006 is stored as 1.0 and 2.001 with a duration of 1.0.
    entry["duration"] = numbers::round_decimals(line.end - line.start, 3);
    entry["text"] = text;
    // The engine gives this value per segment, while a regrouped line can hold words of several
    // segments, so none is carried over.
    entry["avg_logprob"] = nullptr;
    // The mean covers only the words that came with a probability; with none the field is null
    // rather than 0, which would read as a very poor score.
    if (line.probabilities.empty()) {
      entry["avg_word_probability"] = nullptr;
    } else {
      double sum = 0.0;
      for (const double probability : line.probabilities) {
        sum += probability;
      }
      entry["avg_word_probability"] =
          numbers::round_decimals(sum / static_cast<double>(line.probabilities.size()), 6);
    }
    entry["no_speech_prob"] = nullptr;
    lines.push_back(std::move(entry));
  }
  line = OpenLine();
}

// Start and end of an entry: a missing start counts as 0 and a missing end as the start;
// nullopt when a present time is not a number.
std::optional<std::pair<double, double>> times_of(const Json& entry) {
  const Json* start_value = member(entry, "start");
  const Json* end_value = member(entry, "end");
  if ((start_value != nullptr && !is_plain_number(start_value)) ||
      (end_value != nullptr && !is_plain_number(end_value))) {
    return std::nullopt;
  }
  const double raw_start = start_value != nullptr ? start_value->get<double>() : 0.0;
  const double raw_end = end_value != nullptr ? end_value->get<double>() : raw_start;
  // Comparisons with NaN are false, so the limits below and the callers' length checks could not
  // be relied on to catch it.
  if (!std::isfinite(raw_start) || !std::isfinite(raw_end)) {
    return std::nullopt;
  }
  // Moves a negative start to 0 and an early end up to the start: -0.5 to 1.2 becomes 0 to 1.2,
  // and 3 to 2 becomes 3 to 3. The word path drops such a zero-length result, while the segment
  // path keeps it until clamp_to_audio.
  const double start = std::max(raw_start, 0.0);
  return std::make_pair(start, std::max(raw_end, start));
}

Json rounded_or_null(const Json& entry, const char* key) {
  const Json* value = member(entry, key);
  return is_plain_number(value) ? Json(numbers::round_decimals(value->get<double>(), 6)) : Json();
}

// One line for each usable segment, with the engine's own boundaries and scores. Unlike the lines
// of close_line these have no avg_word_probability key, so readers must not count on it.
Json normalize_engine_segments(const Json& segments) {
  Json lines = Json::array();
  for (const Json& segment : segments) {
    if (!segment.is_object()) {
      continue;
    }
    const auto times = times_of(segment);
    if (!times) {
      continue;
    }
    const std::string text = text::collapse_whitespace(
        member(segment, "text") != nullptr ? json_text::as_text(segment["text"]) : "");
    if (text.empty()) {
      continue;
    }
    Json line = Json::object();
    line["id"] = lines.size() + 1;
    line["start"] = numbers::round_decimals(times->first, 3);
    line["end"] = numbers::round_decimals(times->second, 3);
    line["duration"] = numbers::round_decimals(times->second - times->first, 3);
    line["text"] = text;
    line["avg_logprob"] = rounded_or_null(segment, "avg_logprob");
    line["no_speech_prob"] = rounded_or_null(segment, "no_speech_prob");
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string lines_text(const Json& lines, std::string_view separator) {
  std::string joined;
  for (const Json& line : lines) {
    if (!joined.empty()) {
      joined += separator;
    }
    joined += json_text::as_text(line.value("text", Json("")));
  }
  return joined;
}

double line_number(const Json& line, const char* key) {
  return json_text::number_or(line, key, 0.0);
}

}  // namespace

Json engine_options(const Json& config) {
  return engine_options(transcription_settings::transcription_settings(config), config);
}

// Everything but the prompt comes from the settings; config is only handed on to
// recognition_prompt. transcribe_audio calls this form because it has already read the settings.
Json engine_options(const TranscriptionSettings& settings, const Json& config) {
  Json options = Json::object();
  // An empty setting goes out as null, not as an empty string; Whisper takes null as a request to
  // detect the language.
  options["language"] = settings.language.empty() ? Json() : Json(settings.language);
  options["task"] = "transcribe";
  options["verbose"] = false;
  // Half precision is asked for on every device except "cpu". A device that is not set counts as
  // kLocalDevice.
  options["fp16"] =
      settings.device.value_or(std::string(transcription_settings::kLocalDevice)) != "cpu";
  // Zero means no sampling, which in Whisper is the case where beam_size applies. As a single
  // value it also leaves no higher temperatures to retry with.
  options["temperature"] = 0.0;
  options["beam_size"] = settings.beam_size;
  options["condition_on_previous_text"] = settings.condition_on_previous_text;
  options["carry_initial_prompt"] = settings.carry_initial_prompt;
  options["hallucination_silence_threshold"] = settings.hallucination_silence_threshold;
  options["word_timestamps"] = settings.word_timestamps_option;
  const std::string prompt = recognition_prompt(settings, config);
  // Without a prompt the key is left out altogether, so an engine never sees an empty one.
  if (!prompt.empty()) {
    options["initial_prompt"] = prompt;
  }
  return options;
}

// Keeps one open line across all segments, so the engine's segment borders play no part: a line
// can begin in one segment and end in the next. Each usable word first may close the line for a
// pause, then joins it, then may close it for length or punctuation.
Json normalize_word_segments(const Json& segments, const LineLimits& limits) {
  Json lines = Json::array();
  if (!segments.is_array()) {
    return lines;
  }
  OpenLine line;
  for (const Json& segment : segments) {
    const Json* words = member(segment, "words");
    if (words == nullptr || !words->is_array()) {
      continue;
    }
    for (const Json& word : *words) {
      if (!word.is_object()) {
        continue;
      }
      const std::string token =
          text::trim(member(word, "word") != nullptr ? json_text::as_text(word["word"]) : "");
      if (token.empty()) {
        continue;
      }
      const auto times = times_of(word);
      if (!times || times->second <= times->first) {
        continue;
      }
      const auto [start, end] = *times;
      // Tested before the word joins, because the pause lies in front of it. With a pause limit of
      // 0.8 and a minimum of 1.0, a line from 0.0 to 1.5 closes when the next word starts at 2.4.
      // A line from 0.0 to 0.6 is too short to stand alone, so it takes the word in and spans the
      // silence.
      if (!line.empty && start - line.end >= limits.pause_seconds &&
          line.end - line.start >= limits.min_seconds) {
        close_line(line, lines);
      }
      if (line.empty) {
        line.start = start;
        line.empty = false;
      }
      line.end = end;
      line.text = join_token(line.text, token);
      if (const Json* probability = member(word, "probability"); is_plain_number(probability)) {
        line.probabilities.push_back(probability->get<double>());
      }
      // Measured with the new word included, so a line can pass a limit by its last word: with a
      // maximum of 6 seconds, a line at 5.8 that takes a word ending at 6.4 closes at 6.4.
      const double duration = line.end - line.start;
      const auto visible = static_cast<double>(visible_characters(line.text));
      const std::string last = last_character(line.text);
      // The two upper limits close a line whatever its minimum length. A sentence mark also needs
      // min_seconds, and a comma needs both min_seconds and enough characters, so a short "好，"
      // stays open and joins what follows.
      if (duration >= limits.max_seconds || visible >= limits.max_characters ||
          (one_of(last, kSentenceEnds, std::size(kSentenceEnds)) &&
           duration >= limits.min_seconds) ||
          (one_of(last, kCommas, std::size(kCommas)) && duration >= limits.min_seconds &&
           visible >= limits.soft_break_minimum_characters)) {
        close_line(line, lines);
      }
    }
  }
  // The last words often reach no limit; without this step they would be lost.
  if (!line.empty) {
    close_line(line, lines);
  }
  return lines;
}

namespace {

// Engines can place a line past the end of the audio (a trailing hallucination, or a
// reply with absurd times): such times are held to the audio's length, and a line left
// with no time at all is dropped.
void clamp_to_audio(Json& lines, double audio_seconds) {
  Json kept = Json::array();
  for (Json& line : lines) {
    // For audio of 10 seconds, a line from 9.2 to 12.0 is cut to 9.2 to 10.0, and one from 10.5 to
    // 11.0 becomes 10.0 to 10.0 and is dropped. Both keys must be numbers, as both normalizers
    // write them.
    const double start = std::min(line["start"].get<double>(), audio_seconds);
    const double end = std::min(line["end"].get<double>(), audio_seconds);
    if (end <= start) {
      continue;
    }
    // Numbered again, because a dropped line would otherwise leave a gap in the ids.
    line["id"] = kept.size() + 1;
    line["start"] = numbers::round_decimals(start, 3);
    line["end"] = numbers::round_decimals(end, 3);
    line["duration"] = numbers::round_decimals(end - start, 3);
    kept.push_back(std::move(line));
  }
  lines = std::move(kept);
}

}  // namespace

// The choice holds for the whole result: once the words yield a single line, segments without
// usable words add nothing. Only when no word line comes out are the engine's segments used
// instead.
Json normalize_segments(const Json& segments, bool word_timestamps, const LineLimits& limits) {
  if (!segments.is_array()) {
    return Json::array();
  }
  if (word_timestamps) {
    Json lines = normalize_word_segments(segments, limits);
    if (!lines.empty()) {
      return lines;
    }
  }
  return normalize_engine_segments(segments);
}

// The names are fixed, so a folder can hold the results of one audio only.
OutputPaths output_paths(const fs::path& audio) {
  const fs::path folder = audio.parent_path();
  return {folder / kTranscriptJson, folder / kTranscriptTxt, folder / kSubtitleSrt};
}

std::optional<Json> read_completed_transcript(const OutputPaths& paths) {
  std::error_code error;
  if (!fs::exists(paths.json, error) || !fs::exists(paths.txt, error) ||
      !fs::exists(paths.srt, error)) {
    return std::nullopt;
  }
  try {
    Json document = json_text::read_file(paths.json);
    // The status decides, not the presence of the files: transcribe_audio writes "completed" last,
    // so a run that broke off leaves "processing" or "failed" and is done again. An unreadable
    // file counts as unfinished too.
    if (document.is_object() && document.value("status", Json()) == "completed") {
      return document;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string srt_timestamp(double seconds) {
  // The product multiplies first and then rounds halves to even, as its figures show
  // (0.0015 s is 2 ms).
  double milliseconds = std::nearbyint(seconds * 1000.0);
  // NaN and both infinities become 0 here, so the cap below applies to finite times only.
  if (!std::isfinite(milliseconds) || milliseconds < 0) {
    milliseconds = 0;
  }
  // No real recording comes near the cap; it keeps the integer conversion defined.
  milliseconds = std::min(milliseconds, kMaximumSrtMilliseconds);
  // Splits off one unit after another: 3661.5 seconds are 3661500 ms, leaving 500 ms, then 1
  // second, then 1 minute, then 1 hour, written as "01:01:01,500".
  auto total = static_cast<long long>(milliseconds);
  const long long millis = total % 1000;
  total /= 1000;
  const long long secs = total % 60;
  total /= 60;
  const long long minutes = total % 60;
  const long long hours = total / 60;
  return fmt::format("{:02d}:{:02d}:{:02d},{:03d}", hours, minutes, secs, millis);
}

std::string build_srt(const Json& lines) {
  std::string text;
  std::size_t position = 0;
  for (const Json& line : lines) {
    // Each entry ends its own last line, so this one break makes the blank line that SRT needs
    // between entries. Entries are numbered by position, not by the id of the line.
    if (position > 0) {
      text += "\n";
    }
    ++position;
    text += std::to_string(position) + "\n" + srt_timestamp(line_number(line, "start")) + " --> " +
            srt_timestamp(line_number(line, "end")) + "\n" +
            json_text::as_text(line.value("text", Json(""))) + "\n";
  }
  return text;
}

std::string build_readable_text(const Json& lines) {
  std::string text;
  for (const Json& line : lines) {
    text += "[" + srt_timestamp(line_number(line, "start")) + " --> " +
            srt_timestamp(line_number(line, "end")) + "] " +
            json_text::as_text(line.value("text", Json(""))) + "\n";
  }
  return text;
}

Json transcribe_audio(const fs::path& audio, const Json& config, SpeechEngine& engine,
                      const Json& engine_record, const logging::Logger& logger,
                      const TranscribeOptions& options) {
  std::error_code error;
  // These checks come before the first write, so a missing or empty audio leaves earlier files as
  // they were and no failed record.
  if (!fs::is_regular_file(audio, error)) {
    throw TranscriptionError("音频文件不存在：" + audio.string());
  }
  const auto size = fs::file_size(audio, error);
  if (error || size == 0) {
    throw TranscriptionError("音频文件为空：" + audio.string());
  }
  const OutputPaths paths = output_paths(audio);
  // Reuse looks only at the finished files; a changed engine or configuration does not cause a new
  // run without force.
  if (!options.force) {
    if (auto reused = read_completed_transcript(paths)) {
      logger->info("跳过已完成字幕：{}", audio.string());
      return *reused;
    }
  }
  // Settings and options are built before the first write, so an error thrown here does not
  // replace an existing transcript.
  const TranscriptionSettings settings = transcription_settings::transcription_settings(config);
  const LineLimits& limits = settings.line_limits;
  const bool word_timestamps = settings.word_timestamps;
  const Json call_options = engine_options(settings, config);

  const time_text::Stamp started = time_text::now_stamp();
  // All keys but cloud_ai_task_id are set now, so a record has the same shape whether it is
  // processing, completed or failed.
  Json document = Json::object();
  document["schema_version"] = 1;
  document["status"] = "processing";
  document["audio"] = {{"name", audio.filename().string()},
                       {"path", fs::absolute(audio).lexically_normal().string()},
                       {"size_bytes", size}};
  document["engine"] = engine_record;
  document["requested_language"] = settings.language;
  document["detected_language"] = nullptr;
  document["started_at"] = started.local;
  document["started_at_utc"] = started.utc;
  document["ended_at"] = nullptr;
  document["ended_at_utc"] = nullptr;
  document["transcription_seconds"] = nullptr;
  document["text"] = "";
  document["segment_count"] = 0;
  document["segments"] = Json::array();
  document["outputs"] = {{"json", kTranscriptJson}, {"txt", kTranscriptTxt}, {"srt", kSubtitleSrt}};
  document["error"] = nullptr;
  // Replaces any earlier transcript.json before the engine runs. From here until the last write
  // read_completed_transcript refuses the folder, even if an older txt and srt are still there.
  utils::write_json(paths.json, document);
  logger->info("开始转写：{}", audio.string());
  // The steady clock is used for the duration because the wall clock behind the stamps can be set
  // forward or back during a long run.
  const auto clock_start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - clock_start;
    return numbers::round_decimals(spent.count(), 3);
  };

  try {
    const Json result = engine.transcribe(audio, call_options);
    if (!result.is_object()) {
      throw TranscriptionError("字幕引擎返回结果格式无效");
    }
    // Asked only after the call, because a fallback wrapper may have switched engines during it;
    // the record would otherwise name the engine that failed.
    if (auto served = engine.active_model_info()) {
      document["engine"] = *served;
    }
    // A result without a segments array gives no lines and still completes, with empty txt and srt
    // files.
    Json lines = normalize_segments(json_text::member_or(result, "segments", Json()),
                                    word_timestamps, limits);
    // A header counting no frames at all is more likely unfinished than true.
    if (const auto audio_seconds = cloud_proxies::pcm_wav_duration_seconds(audio);
        audio_seconds && *audio_seconds > 0.0) {
      clamp_to_audio(lines, *audio_seconds);
    }
    // The engine's full text is kept as it came, so it can hold words whose lines were dropped
    // above. The lines are joined only when the engine gave no text.
    std::string whole = text::collapse_whitespace(
        member(result, "text") != nullptr ? json_text::as_text(result["text"]) : "");
    if (whole.empty() && !lines.empty()) {
      whole = lines_text(lines, " ");
    }
    const double seconds = elapsed();
    // Both text files are written before the JSON turns "completed", so that status is never
    // stored beside files that failed to be written.
    utils::atomic_write_text(paths.txt, build_readable_text(lines));
    utils::atomic_write_text(paths.srt, build_srt(lines));
    const time_text::Stamp ended = time_text::now_stamp();
    document["status"] = "completed";
    document["detected_language"] = json_text::member_or(result, "language", Json());
    document["ended_at"] = ended.local;
    document["ended_at_utc"] = ended.utc;
    document["transcription_seconds"] = seconds;
    document["text"] = whole;
    // The count has to be taken before the next statement moves the lines away; the log line below
    // reads it back from the document for the same reason.
    document["segment_count"] = lines.size();
    document["segments"] = std::move(lines);
    // Stored as text even if the engine sent a number; a null or blank id adds no key.
    const Json* task_id = member(result, "cloud_ai_task_id");
    if (task_id != nullptr && !task_id->is_null() &&
        !text::trim(json_text::as_text(*task_id)).empty()) {
      document["cloud_ai_task_id"] = json_text::as_text(*task_id);
    }
    utils::write_json(paths.json, document);
    logger->info("字幕完成：{}段 | {:.3f}秒", document["segment_count"].get<std::size_t>(),
                 seconds);
    return document;
  } catch (const std::exception& failure) {
    // Also reached when writing an output file fails. The document may then already say
    // "completed", so the status is set again.
    const time_text::Stamp ended = time_text::now_stamp();
    document["status"] = "failed";
    document["ended_at"] = ended.local;
    document["ended_at_utc"] = ended.utc;
    document["transcription_seconds"] = elapsed();
    // Messages from outside components may hold broken UTF-8, which JSON text must not contain.
    document["error"] = text::sanitize_utf8(failure.what());
    try {
      utils::write_json(paths.json, document);
    } catch (const std::exception&) {
      // The engine's error matters more than a record that could not be written.
    }
    // Passes on the original exception with its own type, so callers can still tell a cloud error
    // from a TranscriptionError.
    throw;
  }
}

std::vector<fs::path> find_session_audio(const fs::path& session) {
  std::vector<fs::path> found;
  const fs::path processed = session_layout::processed_folder(session);
  std::error_code error;
  // The error code form does not throw: a missing or unreadable processed folder ends the loop,
  // and the result holds what was found until then.
  for (fs::directory_iterator it(processed, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!session_layout::is_segment_name(name) || !it->is_directory(error)) {
      continue;
    }
    const fs::path audio = it->path() / "audio.wav";
    std::error_code size_error;
    if (fs::is_regular_file(audio, size_error) && fs::file_size(audio, size_error) > 0) {
      found.push_back(audio);
    }
  }
  // A directory iterator promises no order; sorting fixes the order of the work and of the
  // manifest's results.
  std::sort(found.begin(), found.end());
  return found;
}

Json transcribe_session(const fs::path& session, const Json& config, const logging::Logger& logger,
                        const TranscribeOptions& options) {
  std::error_code error;
  if (!fs::is_directory(session, error)) {
    throw TranscriptionError("会话目录不存在：" + session.string());
  }
  const fs::path processed = session_layout::processed_folder(session);
  if (!fs::is_directory(processed, error)) {
    throw TranscriptionError("会话还没有 processed 目录；请先运行 core.post_process");
  }
  // Searched before the engine is loaded, so a session without audio does not wait for a model.
  const auto audios = find_session_audio(session);
  if (audios.empty()) {
    throw TranscriptionError("没有找到可转写的 audio.wav");
  }
  // One engine serves all audios, so a fallback wrapper that switches on one stays on its local
  // engine for the rest. A failed load throws before the first write and leaves an earlier
  // manifest in place.
  LoadedEngine loaded = load_whisper_model(config, logger);
  const fs::path manifest_path = processed / kManifestName;
  const time_text::Stamp started = time_text::now_stamp();
  Json manifest = Json::object();
  manifest["schema_version"] = 1;
  manifest["status"] = "processing";
  manifest["session_dir"] = fs::absolute(session).lexically_normal().string();
  // This is the record from loading and is not updated; after a switch to the fallback, the engine
  // used is found in each transcript.json.
  manifest["engine"] = loaded.record;
  manifest["started_at"] = started.local;
  manifest["started_at_utc"] = started.utc;
  manifest["ended_at"] = nullptr;
  manifest["ended_at_utc"] = nullptr;
  manifest["total_segments"] = audios.size();
  manifest["completed_segments"] = 0;
  manifest["failed_segments"] = 0;
  manifest["results"] = Json::array();
  utils::write_json(manifest_path, manifest);
  const std::string rule(55, '=');
  logger->info("{}", rule);
  logger->info("开始转写会话：{}", session.string());
  logger->info("待转写音频：{}个", audios.size());

  std::size_t completed = 0;
  std::size_t failed = 0;
  for (const fs::path& audio : audios) {
    const std::string segment = audio.parent_path().filename().string();
    Json entry = Json::object();
    entry["segment"] = segment;
    // Caught for each audio, so one failure becomes a failed entry and the loop goes on. Reused
    // transcripts count as completed.
    try {
      const Json document =
          transcribe_audio(audio, config, *loaded.engine, loaded.record, logger, options);
      entry["status"] = document.value("status", Json("completed"));
      entry["transcript"] = output_paths(audio).json.string();
      entry["segment_count"] = document.value("segment_count", Json(0));
      ++completed;
    } catch (const std::exception& failure) {
      const std::string message = text::sanitize_utf8(failure.what());
      logger->error("字幕转写失败：{} | {}", audio.string(), message);
      entry["status"] = "failed";
      entry["error"] = message;
      ++failed;
    }
    manifest["results"].push_back(std::move(entry));
    manifest["completed_segments"] = completed;
    manifest["failed_segments"] = failed;
    // Written after each audio, so a run that is cut short keeps the results reached so far, with
    // the status still "processing".
    utils::write_json(manifest_path, manifest);
  }
  const time_text::Stamp ended = time_text::now_stamp();
  // One failure is enough for "completed_with_errors", and so is the failure of every audio;
  // nothing is thrown, so callers must look at failed_segments.
  manifest["status"] = failed == 0 ? "completed" : "completed_with_errors";
  manifest["ended_at"] = ended.local;
  manifest["ended_at_utc"] = ended.utc;
  utils::write_json(manifest_path, manifest);
  logger->info("会话字幕结束：成功{}，失败{}", completed, failed);
  logger->info("字幕清单：{}", manifest_path.string());
  logger->info("{}", rule);
  return manifest;
}

}  // namespace vosketra::transcriber
