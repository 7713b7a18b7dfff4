/*
 * Has FFmpeg draw its moving test pattern at 10 frames a second and encode it as MPEG-4 video in
 * Matroska, throwing with FFmpeg's error text on a non-zero exit.
 */
#include "support/test_video.hpp"

#include <stdexcept>
#include <string>

#include "vosketra/platform/process.hpp"

namespace vosketra::testing {

void make_test_video(const std::filesystem::path& path, int seconds) {
  std::filesystem::create_directories(path.parent_path());
  platform::SpawnOptions options;
  // -t limits the output's length, so 3 seconds hold 30 frames. The format is named outright and
  // does not depend on the extension, and -y replaces an existing file without asking.
  options.argv = {"ffmpeg",
                  "-v",
                  "error",
                  "-f",
                  "lavfi",
                  "-i",
                  "testsrc=size=160x90:rate=10",
                  "-t",
                  std::to_string(seconds),
                  "-c:v",
                  "mpeg4",
                  "-f",
                  "matroska",
                  "-y",
                  path.string()};
  const auto result = platform::run_capture(std::move(options), std::chrono::minutes(1));
  if (result.exit_status != 0) {
    throw std::runtime_error("ffmpeg could not make " + path.string() + ": " +
                             result.standard_error);
  }
}

}  // namespace vosketra::testing
