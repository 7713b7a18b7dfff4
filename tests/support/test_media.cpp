#include "support/test_media.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "vosketra/platform/process.hpp"

namespace vosketra::testing {
namespace {

// Runs FFmpeg quietly with `source` arguments, writing `path` over whatever is there.
void write_with_ffmpeg(const std::filesystem::path& path, std::vector<std::string> source) {
  std::filesystem::create_directories(path.parent_path());
  platform::SpawnOptions options;
  options.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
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
  write_with_ffmpeg(path, {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10", "-t",
                           std::to_string(seconds), "-c:v", "mpeg4", "-f", "matroska"});
}

}  // namespace vosketra::testing
