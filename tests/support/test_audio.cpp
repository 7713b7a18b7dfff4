/*
 * Has FFmpeg synthesise a 440 Hz tone and store it as 16-bit mono PCM, turning a non-zero exit
 * into an exception that carries FFmpeg's error text.
 */
#include "support/test_audio.hpp"

#include <stdexcept>
#include <string>

#include "vosketra/platform/process.hpp"

namespace vosketra::testing {

void make_test_wav(const std::filesystem::path& path, double seconds) {
  std::filesystem::create_directories(path.parent_path());
  platform::SpawnOptions options;
  // The length goes into the source description with six decimals: 0.5 becomes
  // "duration=0.500000", which at 16000 samples a second is 8000 samples.
  options.argv = {"ffmpeg",
                  "-hide_banner",
                  "-loglevel",
                  "error",
                  "-y",
                  "-f",
                  "lavfi",
                  "-i",
                  "sine=frequency=440:sample_rate=16000:duration=" + std::to_string(seconds),
                  "-ac",
                  "1",
                  "-c:a",
                  "pcm_s16le",
                  path.string()};
  const auto result = platform::run_capture(std::move(options), std::chrono::minutes(1));
  if (result.exit_status != 0) {
    throw std::runtime_error("ffmpeg could not make " + path.string() + ": " +
                             result.standard_error);
  }
}

}  // namespace vosketra::testing
