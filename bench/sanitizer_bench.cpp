// The cost of rewriting log lines: the support bundle's text sanitiser and the dashboard's
// consumer log-line rewriting, each over the same 200 lines (ordinary log lines with secrets of
// every kind among them, as a seller's log carries them). Run by hand on a Release build:
//   taskset -c 0 sanitizer_bench [rounds]
// It prints, for each rewriting, the median over `rounds` (default 50) of the processor time
// of one pass over the 200 lines, per line in microseconds, and how many of the lines each
// rewriting changed. Processor time of this thread, so a busy machine disturbs it little.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/consumer_diagnostics.hpp"
#include "base/support_sanitizer.hpp"

namespace {

using namespace vosketra;

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// 180 ordinary lines of the kinds the backend writes and 20 with a secret in them.
std::vector<std::string> sample_lines() {
  const std::vector<std::string> ordinary = {
      "INFO | 直播间 7301234567890 开播，开始录制 画质 origin",
      "INFO | 分段 segment_0042.mkv 录制完成 时长 600 秒",
      "INFO | 转写完成 /home/seller/Videos/Vosketra/recordings/s1/segment_0042.wav 字幕 312 条",
      "INFO | 分析完成 prompt_tokens=1834 completion_tokens=412 max_tokens=2400",
      "WARNING | 磁盘剩余 42.5 GB，预计可录制 18 小时",
      "INFO | 切片 3 个，渲染队列 2，产品 羊绒围巾 秋冬款",
      "INFO | 质检通过 final_0003.mp4 时长 95.2 秒",
      "INFO | 拉流 https://pull-flv.example.cn/stage/stream-1.flv 成功",
      "INFO | 会话 session_id=20260101-1000-7301 已接受",
  };
  const std::vector<std::string> secrets = {
      "INFO | 请求头 Cookie: sessionid=abc123def; d_ticket=f00ba4; n_mh=xyz",
      "ERROR | 回复 {\"refreshToken\": \"rt-9f8e7d6c5b4a\", \"expires\": 7200}",
      "ERROR | 令牌 eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlLXZhbHVl",
      "ERROR | 连接失败 mysql -u root -pS3cretPw db",
      "ERROR | appsecret=a1b2c3d4 license_key=LK-1234 passphrase=correct horse battery",
  };
  std::vector<std::string> lines;
  for (std::size_t i = 0; lines.size() < 200; ++i) {
    const std::string& body =
        i % 10 == 9 ? secrets[(i / 10) % secrets.size()] : ordinary[i % ordinary.size()];
    lines.push_back("2026-01-01 10:" + fmt::format("{:02}:{:02}", i / 60 % 60, i % 60) + " | " +
                    body);
  }
  return lines;
}

void measure(const char* name, const std::vector<std::string>& lines, int rounds,
             const std::function<std::string(const std::string&)>& rewrite) {
  std::size_t changed = 0;
  for (const auto& line : lines) {
    changed += rewrite(line) != line ? 1 : 0;
  }
  std::vector<double> passes;
  for (int round = 0; round < rounds; ++round) {
    const double start = thread_cpu_seconds();
    for (const auto& line : lines) {
      static_cast<void>(rewrite(line));
    }
    passes.push_back(thread_cpu_seconds() - start);
  }
  std::sort(passes.begin(), passes.end());
  const double median = passes[passes.size() / 2];
  fmt::print("{}: {:.1f} us per line ({:.2f} ms per pass of {}), {} of {} lines changed\n", name,
             median * 1e6 / static_cast<double>(lines.size()), median * 1e3, lines.size(), changed,
             lines.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const std::vector<std::string> lines = sample_lines();
  measure("support bundle sanitize_text", lines, rounds,
          [](const std::string& line) { return support_sanitizer::sanitize_text(line); });
  measure("status sanitize_consumer_log_line", lines, rounds, [](const std::string& line) {
    return consumer_diagnostics::sanitize_consumer_log_line(line);
  });
  return 0;
}
