/*
 * Makes real media with FFmpeg and measures it with ffprobe. The plain WAV and video makers share
 * one helper that runs FFmpeg to its end, while the killed recording needs a child process it can
 * watch and stop midway. decoded_video_seconds() counts decoded frames, so it can also measure a
 * file whose container states no duration.
 */
#include "support/test_media.hpp"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vosketra/platform/process.hpp"

namespace vosketra::testing {
namespace {

// Runs FFmpeg quietly with `source` arguments, writing `path` over whatever is there.
void write_with_ffmpeg(const std::filesystem::path& path, std::vector<std::string> source) {
  std::filesystem::create_directories(path.parent_path());
  platform::SpawnOptions options;
  options.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  // The order matters to FFmpeg: global options first, then the input and its encoding options,
  // and the output path last.
  options.argv.insert(options.argv.end(), source.begin(), source.end());
  options.argv.push_back(path.string());
  const auto result = platform::run_capture(std::move(options), std::chrono::minutes(1));
  if (result.exit_status != 0) {
    throw std::runtime_error("ffmpeg could not make " + path.string() + ": " +
                             result.standard_error);
  }
}

}  // namespace

void make_test_wav(const std::filesystem::path& path, double seconds) {
  write_with_ffmpeg(
      path, {"-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=16000:duration=" + std::to_string(seconds), "-ac", "1",
             "-c:a", "pcm_s16le"});
}

void make_test_video(const std::filesystem::path& path, int seconds) {
  // Two seconds at 10 frames a second give 20 frames. The explicit matroska format holds whatever
  // the path's extension is.
  write_with_ffmpeg(path, {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10", "-t",
                           std::to_string(seconds), "-c:v", "mpeg4", "-f", "matroska"});
}

void make_killed_recording(const std::filesystem::path& path, std::uintmax_t at_least_bytes) {
  std::filesystem::create_directories(path.parent_path());
  // An older file could already be large enough to end the wait below before FFmpeg has written
  // anything. FFmpeg also gets no -y here, so it would not simply overwrite one.
  std::filesystem::remove(path);
  platform::SpawnOptions options;
  // Four times the pace of a live stream: the file grows by whole clusters as a recording's
  // does, only sooner.
  options.argv = {"ffmpeg",     "-hide_banner",
                  "-loglevel",  "error",
                  "-readrate",  "4",
                  "-f",         "lavfi",
                  "-i",         "testsrc=size=320x240:rate=25",
                  "-readrate",  "4",
                  "-f",         "lavfi",
                  "-i",         "sine=frequency=440:sample_rate=16000",
                  "-map",       "0:v",
                  "-map",       "1:a",
                  "-c:v",       "mpeg4",
                  "-q:v",       "2",
                  "-c:a",       "aac",
                  "-f",         "matroska",
                  path.string()};
  // Nothing reads this child's output while it records, so both streams are discarded.
  options.standard_output = platform::StreamSpec::null();
  options.standard_error = platform::StreamSpec::null();
  platform::ChildProcess ffmpeg = platform::ChildProcess::spawn(options);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::error_code error;
  // Until FFmpeg creates the file, file_size() sets the error and returns the largest possible
  // value, which passes the size test; the check of error after it keeps the loop waiting.
  while (std::filesystem::file_size(path, error) < at_least_bytes || error) {
    // Stops waiting when FFmpeg has ended by itself or the minute is over, since the file would
    // then not reach the size in time.
    if (ffmpeg.poll() || std::chrono::steady_clock::now() > give_up) {
      ffmpeg.kill();
      ffmpeg.wait_for(std::chrono::seconds(5));
      throw std::runtime_error("ffmpeg wrote too little of " + path.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    error.clear();
  }
  // Killing gives FFmpeg no chance to write the closing parts of the file; waiting afterwards
  // means the child has normally gone before the caller opens it.
  ffmpeg.kill();
  ffmpeg.wait_for(std::chrono::seconds(5));
}

double decoded_video_seconds(const std::filesystem::path& path) {
  platform::SpawnOptions options;
  // -count_frames makes ffprobe decode the whole stream, and nw=1 drops the section wrappers,
  // leaving plain key=value lines.
  options.argv = {"ffprobe",
                  "-v",
                  "error",
                  "-count_frames",
                  "-select_streams",
                  "v:0",
                  "-show_entries",
                  "stream=nb_read_frames,avg_frame_rate",
                  "-of",
                  "default=nw=1",
                  path.string()};
  const auto result = platform::run_capture(std::move(options), std::chrono::minutes(1));
  if (result.exit_status != 0) {
    throw std::runtime_error("ffprobe could not decode " + path.string());
  }
  double frames = 0;
  double rate = 0;
  std::istringstream lines(result.standard_output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("nb_read_frames=")) {
      // Both keys are 15 characters long including the equals sign, and ffprobe may print them in
      // either order.
      frames = std::stod(line.substr(15));
    } else if (line.starts_with("avg_frame_rate=")) {
      const std::string fraction = line.substr(15);
      const auto slash = fraction.find('/');
      // The rate is a fraction: "10/1" gives 10, so 20 frames last 2 seconds. Without a slash the
      // whole text is divided by 1.
      rate = std::stod(fraction.substr(0, slash)) /
             (slash == std::string::npos ? 1.0 : std::stod(fraction.substr(slash + 1)));
    }
  }
  // Written as a negation so that NaN, which "0/0" yields, is refused along with zero and a
  // missing rate.
  if (!(rate > 0)) {
    throw std::runtime_error("no frame rate in " + path.string());
  }
  return frames / rate;
}

}  // namespace vosketra::testing
