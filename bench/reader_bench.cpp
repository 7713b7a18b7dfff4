// The readers of text the product did not write: the speech progress bar in the supervisor's
// error log, FFmpeg's output masked for a stage error, a subtitle file's time line, and the
// cloud's or a model's words made fit to log and show. Run by hand on a Release build, pinned to
// one core:
//   taskset -c 0 reader_bench [n]
// It prints, in processor time of this thread:
// - the growth table: for each reader and each kind of text (a run of one character, a piece
//   that starts like what the reader looks for), the median milliseconds at n and 4n bytes
//   (n defaults to 64,000; the progress reader reads at most the log's last 512 KB) and the ratio
//   4n/n (4 for a cost linear in the text);
// - the progress reader on one piece of 40, 48 and 64 KB and of 4 MB that starts like a bar,
//   written into the log during a transcription: whether it answered, and its time;
// - the processing part of a status poll during a transcription with one 4 MB line in the log;
// - the runtime-health part of a status poll (the monitor heartbeat read and made fit to show)
//   over a heartbeat whose `last_error` is 64 KB, 256 KB, 1 MB (read, its text cut before the
//   rules read it), 4 MB and 16 MB (beyond a record's limit: refused unread).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/support_sanitizer.hpp"
#include "base/time_text.hpp"
#include "bench_cpu.hpp"
#include "capture/media_probe.hpp"
#include "clips/renderer_layers.hpp"
#include "roles/local_progress.hpp"
#include "roles/runtime_health.hpp"

namespace {

using namespace vosketra;
namespace fs = std::filesystem;

using bench::median_seconds;

struct Text {
  const char* name;
  std::string prefix;
  std::string unit;
  std::string ending;

  std::string of(std::size_t size) const {
    std::string text = prefix;
    while (text.size() + ending.size() < size) {
      text += unit;
    }
    return text + ending;
  }
};

struct Reader {
  const char* name;
  std::function<void(const std::string&)> read;
  std::vector<Text> texts;
};

void write_text(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<Reader> readers(const fs::path& log) {
  const std::string bar_end = "| 7/9 [00:01<00:01, 3.5frames/s]";
  return {
      {"progress bar in the error log",
       [log](const std::string& text) {
         write_text(log, text);
         static_cast<void>(local_progress::whisper_progress(log, nullptr));
       },
       {{"one character", "", "#", "frames/s]"},
        {"starts like a bar", "50%|", "#", bar_end},
        {"digits", "1", "7", "%| frames/s]"},
        {"bars", "", " 50%|#####     | 500/1000 [00:10<00:10, 49.50frames/s]", ""}}},
      {"FFmpeg output masked",
       [](const std::string& text) {
         static_cast<void>(media_probe::sanitize_process_detail(text));
       },
       {{"one character", "", "a", ""},
        {"address", "https://x.cn/a?", "k=v&", ""},
        {"mail-like", "", "a.b+", "@x"},
        {"digits", "", "1", ""}}},
      {"subtitle time",
       [](const std::string& text) {
         try {
           static_cast<void>(renderer::srt_time_seconds(text));
         } catch (const renderer::RendererError&) {
           // a time line that is not a time is refused; only the cost counts here
         }
       },
       {{"blanks", "", " ", "00:00:01,250"},
        {"digits", "", "7", ":00:00,000"},
        {"leading zeros", "", "0", "1:00:00,000"}}},
      {"the cloud's words",
       [](const std::string& text) {
         static_cast<void>(support_sanitizer::sanitize_outside_text(text));
       },
       {{"one character", "", "a", ""},
        {"chinese", "拒绝：", "密码令牌", ""},
        {"secrets", "", "token=Ab1 13800138000 ", ""}}},
  };
}

void growth_table(const fs::path& log, std::size_t n) {
  fmt::print("growth table, processor ms at n = {} and 4n bytes (ratio 4n/n)\n", n);
  for (const Reader& reader : readers(log)) {
    for (const Text& text : reader.texts) {
      const std::string small = text.of(n);
      const std::string large = text.of(4 * n);
      const double at_n = median_seconds(5, [&] { reader.read(small); });
      const double at_4n = median_seconds(5, [&] { reader.read(large); });
      fmt::print("{:<32} {:<20} {:>9.2f} {:>9.2f} ({:>4.1f})\n", reader.name, text.name, at_n * 1e3,
                 at_4n * 1e3, at_4n / std::max(at_n, 1e-9));
    }
  }
}

void progress_pieces(const fs::path& log) {
  fmt::print("\nthe progress reader on one piece that starts like a bar\n");
  for (const std::size_t size : {40 * 1024, 48 * 1024, 64 * 1024, 4 * 1024 * 1024}) {
    write_text(log, "50%|" + std::string(size, '#') + "| 7/9 [00:01<00:01, 3.5frames/s]\n");
    bool answered = false;
    const double seconds = median_seconds(
        3, [&] { answered = local_progress::whisper_progress(log, nullptr).has_value(); });
    fmt::print("{:>8} bytes: {}, {:.2f} ms\n", size, answered ? "answered" : "no bar",
               seconds * 1e3);
  }
}

// The processing part of one status poll while a task is at the transcription stage, with
// one 4 MB line in the error log (the reader sees its last 512 KB).
void status_poll_processing(const fs::path& log) {
  fmt::print("\nthe processing part of a status poll during a transcription, one 4 MB line\n");
  const std::vector<Json> rows = {Json{
      {"status", "processing"}, {"stage", "transcription"}, {"source", "/r/segment_0001.mp4"}}};
  const std::size_t size = 4 * 1024 * 1024;
  const struct {
    const char* name;
    std::string line;
  } lines[] = {
      {"starts like a bar", "50%|" + std::string(size, '#') + "| 7/9 [00:01<00:01, 3.5frames/s]"},
      {"bars without a break",
       [&] {
         std::string line;
         while (line.size() < size) {
           line += " 50%|#####     | 500/1000 [00:10<00:10, 49.50frames/s]";
         }
         return line;
       }()},
      {"one character", std::string(size, 'x') + "frames/s]"},
  };
  for (const auto& item : lines) {
    write_text(log, item.line + "\n");
    Json snapshot;
    const double seconds = median_seconds(
        5, [&] { snapshot = local_progress::processing_snapshot(rows, Json::object(), log); });
    fmt::print("{:<24} {:.2f} ms, {}\n", item.name, seconds * 1e3,
               snapshot["progress"].value("mode", std::string("none")));
  }
}

// The runtime-health part of one status poll over a monitor heartbeat with one long error text.
void status_poll_heartbeat(const fs::path& folder) {
  fmt::print("\nthe runtime-health part of a status poll, heartbeat with one long last_error\n");
  const fs::path heartbeat = folder / "monitor_health.json";
  for (const std::size_t size :
       {64 * 1024, 256 * 1024, 1024 * 1024, 4 * 1024 * 1024, 16 * 1024 * 1024}) {
    std::string error = "刷新失败 password=hunter2-secret ";
    while (error.size() < size) {
      error += "直播源检测失败 https://live.example.cn/room?token=abc ";
    }
    write_text(heartbeat, json_text::dump_pretty(Json{{"schema_version", 1},
                                                      {"component", "monitor"},
                                                      {"updated_at", time_text::local_iso_now()},
                                                      {"details", {{"last_error", error}}}}));
    Json shown;
    const double seconds = median_seconds(5, [&] {
      shown = support_sanitizer::sanitize_shown(runtime_health::read_runtime_health(heartbeat));
    });
    fmt::print("{:>9} bytes: {:.2f} ms, {}\n", size, seconds * 1e3,
               shown["available"] == true ? "shown" : "not available");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::max(100, std::atoi(argv[1])) : 64000;
  const fs::path folder = fs::temp_directory_path() / fmt::format("reader_bench_{}", ::getpid());
  fs::create_directories(folder);
  const fs::path log = folder / "supervisor.err.log";
  growth_table(log, n);
  progress_pieces(log);
  status_poll_processing(log);
  status_poll_heartbeat(folder);
  fs::remove_all(folder);
  return 0;
}
