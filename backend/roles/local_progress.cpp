/*
 * Turns a task row, the clip folders on disk and the speech engine's log into the progress record
 * the dashboard shows. processing_snapshot picks the first row whose status is `processing` and
 * hands it to universal_progress, which tries the sources in order: the log's progress bar for
 * transcription, counted clip files for cutting and rendering, then the fixed percentage of the
 * stage table. A source that can measure nothing answers nullopt, and that moves control on to the
 * next one. Only constant tables and compiled patterns outlive a call, so the files are read
 * afresh each time.
 */
#include "roles/local_progress.hpp"

#include <fmt/format.h>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <regex>
#include <string_view>

#include <re2/re2.h>

#include "base/text.hpp"
#include "config/session_layout.hpp"
#include "config/utils.hpp"
#include "vosketra/platform/file_entry.hpp"

namespace vosketra::local_progress {
namespace {

namespace fs = std::filesystem;

// The measured ranges computed further down are fitted between these baselines: speech ends at 28,
// below correction's 30; cutting runs from 55 to 60, rendering from 60 to 90, and quality_control
// follows at 92. A changed baseline needs those formulas checked too, or the bar can jump
// backwards between stages.
const std::map<std::string_view, StageInfo, std::less<>>& stage_table() {
  static const std::map<std::string_view, StageInfo, std::less<>> table = {
      {"preparing", {"准备素材", 1, "正在准备素材"}},
      {"post_process", {"提取音频", 4, "正在提取音频和封面"}},
      {"transcription", {"字幕识别", 14, "云端字幕识别中"}},
      {"correction", {"字幕纠错", 30, "正在校对字幕"}},
      {"analysis", {"AI切片分析", 42, "正在分析可用片段"}},
      {"cutting", {"切片渲染", 55, "正在准备切片"}},
      {"rendering", {"成片渲染", 60, "正在生成成片"}},
      {"quality_control", {"成片质检", 92, "正在检查成片质量"}},
      {"opening_review", {"片头音画复核", 94, "正在复核前5秒商业钩子与音画"}},
      {"publishing", {"分类发布", 96, "正在按产品分类"}},
      {"cleanup", {"清理中间文件", 98, "正在清理中间文件"}},
      {"processing", {"处理中", 2, "正在处理"}},
  };
  return table;
}

// A key that is absent or holds something other than a string reads as empty, so callers need to
// test for emptiness only.
std::string text_field(const Json& row, const char* key) {
  const auto found = row.find(key);
  return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Looks at the direct entries only and judges them by name, so a folder with a fitting name counts
// like a file. A folder that cannot be opened counts as 0, which covers a stage that has not
// created it yet.
std::size_t count_matching(const fs::path& folder,
                           const std::function<bool(const std::string&)>& wanted) {
  std::size_t count = 0;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    return 0;
  }
  for (const auto& entry : entries) {
    if (wanted(entry.path().filename().string())) {
      ++count;
    }
  }
  return count;
}

// A child's standard error is anybody's text: the bar is found by RE2, whose time is linear in
// the piece and whose stack does not grow with it.
const re2::RE2& progress_bar_pattern() {
  // The groups are percent, current, total, elapsed, remaining and rate: "45%|## | 4500/10000
  // [00:30<00:36, 150.0frames/s]" gives 45, 4500, 10000, "00:30", "00:36" and 150.0. A bar whose
  // rate is not yet a number does not match.
  static const re2::RE2 pattern(
      R"((\d{1,3})%\|[^|]*\|\s*(\d+)/(\d+)\s*\[([^<\]]*)<([^,\]]*),\s*(\d+(?:\.\d+)?)\s*frames/s\])");
  return pattern;
}

// The whole text must be consumed and the value must fit the type: a count of twenty nines
// overflows long long and gives nullopt, not a wrong number.
template <typename Number>
std::optional<Number> parsed_number(std::string_view digits) {
  Number value{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// The last bar of one piece, or nullopt when it holds none whose counts fit a number.
std::optional<Json> last_progress_bar(std::string_view piece) {
  // Each match moves `rest` past the bar it found, so `last` ends up with the final bar of the
  // piece. The groups are views into `piece`, which must stay alive until the record below is
  // built.
  std::array<re2::StringPiece, 6> last;
  bool found = false;
  std::array<re2::StringPiece, 6> groups;
  re2::StringPiece rest(piece.data(), piece.size());
  while (re2::RE2::FindAndConsume(&rest, progress_bar_pattern(), &groups[0], &groups[1], &groups[2],
                                  &groups[3], &groups[4], &groups[5])) {
    last = groups;
    found = true;
  }
  if (!found) {
    return std::nullopt;
  }
  const auto view = [&](std::size_t index) {
    return std::string_view(last[index].data(), last[index].size());
  };
  const auto percent = parsed_number<long long>(view(0));
  const auto current = parsed_number<long long>(view(1));
  const auto total = parsed_number<long long>(view(2));
  const auto rate = parsed_number<double>(view(5));
  if (!percent || !current || !total || !rate) {
    return std::nullopt;
  }
  // The pattern admits three digits, so up to 999 can arrive here and the percentage is clamped.
  return Json{{"percent", std::clamp(*percent, 0LL, 100LL)},
              {"current_frames", *current},
              {"total_frames", *total},
              {"elapsed", text::trim(std::string(view(3)))},
              {"eta", text::trim(std::string(view(4)))},
              {"rate", *rate}};
}

}  // namespace

StageInfo stage_info(std::string_view stage) {
  const auto& table = stage_table();
  if (const auto found = table.find(stage); found != table.end()) {
    return found->second;
  }
  // Baseline 2 equals that of `processing`, so an unknown stage looks barely begun.
  return StageInfo{std::string(stage), 2, "正在处理"};
}

// Halves go to the even side: 2.5 has floor 2, which is even, and stays 2; 3.5 has floor 3 and
// becomes 4. Negative values work as well, since -2.5 has floor -3 and becomes -2. The value must
// be finite and fit long long, because the cast is undefined otherwise.
long long round_half_even(double value) {
  const double floor_value = std::floor(value);
  const double fraction = value - floor_value;
  auto result = static_cast<long long>(floor_value);
  if (fraction > 0.5 || (fraction == 0.5 && result % 2 != 0)) {
    ++result;
  }
  return result;
}

std::string human_duration(double seconds) {
  // Rounding comes before the split into units, so 59.6 becomes 60 and then "1分00秒"; rounding the
  // seconds last would give "60秒".
  const long long total = std::max<long long>(0, round_half_even(std::max(0.0, seconds)));
  const long long hours = total / 3600;
  const long long minutes = (total % 3600) / 60;
  const long long rest = total % 60;
  if (hours > 0) {
    return fmt::format("{}小时{:02}分{:02}秒", hours, minutes, rest);
  }
  if (minutes > 0) {
    return fmt::format("{}分{:02}秒", minutes, rest);
  }
  return fmt::format("{}秒", rest);
}

std::optional<time_text::TimePoint> parse_local_iso(const Json& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  const std::string trimmed = text::trim(value.get<std::string>());
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return time_text::parse_iso(trimmed);
}

// Time is counted from the row's last update, so an update in the middle of a stage starts the
// figure again. A timestamp ahead of the clock gives 0.
double stage_elapsed_seconds(const Json& row, const platform::Clock& clock) {
  const auto updated = parse_local_iso(row.contains("updated_at") ? row["updated_at"] : Json());
  if (!updated) {
    return 0.0;
  }
  const double seconds = std::chrono::duration<double>(clock.now() - *updated).count();
  return std::max(0.0, seconds);
}

std::optional<Json> whisper_progress(const fs::path& log_path, const Json& updated_at) {
  std::error_code error;
  if (!fs::is_regular_file(log_path, error)) {
    return std::nullopt;
  }
  // Null and the empty string mean that no time is known, and the age check is skipped. A text of
  // blanks counts as given, fails to parse and yields no progress.
  const bool has_update_time =
      !updated_at.is_null() && !(updated_at.is_string() && updated_at.get<std::string>().empty());
  if (has_update_time) {
    const auto updated = parse_local_iso(updated_at);
    if (!updated) {
      return std::nullopt;
    }
    const auto modified = fs::last_write_time(log_path, error);
    if (error) {
      return std::nullopt;
    }
    const auto modified_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(modified));
    // The two seconds allow for a log written just before the row was updated: with an update at
    // 12:00:10, a log changed at 12:00:08 is accepted and one changed at 12:00:07 is not.
    if (modified_at < *updated - std::chrono::seconds(2)) {
      return std::nullopt;  // written during an earlier stage
    }
  }
  const auto tail = platform::read_file_tail(log_path, kSpeechLogWindowBytes);
  if (!tail) {
    return std::nullopt;
  }
  // The window is cut by bytes and can begin inside a multi-byte character, so invalid sequences
  // are replaced before any text is taken from it.
  const std::string content = text::sanitize_utf8(tail->bytes);
  // Bars are rewritten with carriage returns; look at the last pieces first.
  std::size_t end = content.size();
  // `end` is the exclusive end of the piece under inspection. For "a\rb" the first round looks at
  // "b" and the second at "a", where `start` is 0 and the loop stops. Neighbouring separators give
  // empty pieces, which are passed over.
  while (end > 0) {
    std::size_t start = content.find_last_of("\r\n", end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    const std::string_view piece = std::string_view(content).substr(start, end - start);
    // The plain search spares the pattern on ordinary log lines. A piece that has the marker but
    // no usable bar does not end the search; the one before it is tried.
    if (piece.find("frames/s]") != std::string_view::npos) {
      if (auto bar = last_progress_bar(piece)) {
        return bar;
      }
    }
    if (start == 0) {
      break;
    }
    end = start - 1;
  }
  return std::nullopt;
}

std::optional<Json> clip_artifact_progress(const Json& row, std::string_view stage,
                                           double elapsed_seconds) {
  if (stage != "cutting" && stage != "rendering") {
    return std::nullopt;
  }
  const std::string source = text_field(row, "source");
  const std::string session = text_field(row, "session");
  if (source.empty() || session.empty()) {
    return std::nullopt;
  }
  // The segment is named after its source file without the extension: "x/part1.mp4" gives "part1".
  const std::string segment = fs::path(source).stem().string();
  const fs::path clip_folder = session_layout::clips_folder(session, segment);
  const Json analysis = utils::read_optional_json_object(
      session_layout::processed_folder(session, segment) / session_layout::kAnalysisFileName);
  long long total = 0;
  if (const auto count = analysis.find("clip_count");
      count != analysis.end() && json_text::is_integer(*count)) {
    total = std::max(0LL, count->get<long long>());
  }
  static const std::regex clip_record(R"(clip_.*\.json)");
  const auto records = static_cast<long long>(count_matching(
      clip_folder, [](const std::string& name) { return std::regex_match(name, clip_record); }));
  // The larger figure wins, so `total` is never below the records already written. A planned 8
  // with 3 records gives 8; with no readable plan, 3 records give 3.
  total = std::max(total, records);
  if (total == 0) {
    return std::nullopt;
  }
  if (stage == "cutting") {
    // With 3 of 8 records, 37.5 rounds to 38, 5% of that is 1.9 and rounds to 2, and the overall
    // percentage is 57.
    const long long completed = std::min(records, total);
    const long long stage_percent =
        std::min(100LL, round_half_even(static_cast<double>(completed) * 100.0 / total));
    return Json{{"percent", std::min(60LL, 55 + round_half_even(stage_percent * 0.05))},
                {"mode", "measured"},
                {"detail", fmt::format("已准备 {}/{} 条切片", completed, total)},
                {"eta", nullptr}};
  }
  // A render's work folder, or the temporary output an older version wrote in its place.
  static const std::regex rendering_clip(R"(clip_.*_final\..*\.tmp(\.mp4)?)");
  const fs::path final_folder = session_layout::final_folder(clip_folder);
  // Capped at `total`, because the final folder may hold more videos than the current plan counts.
  const long long finished = std::min(
      static_cast<long long>(count_matching(
          final_folder,
          [](const std::string& name) { return session_layout::is_final_video_name(name); })),
      total);
  const bool in_progress = count_matching(final_folder, [](const std::string& name) {
                             return std::regex_match(name, rendering_clip);
                           }) > 0;
  // A clip in progress counts as half, whatever its real state. With 3 of 8 finished and one under
  // way, `done` is 3.5: the stage stands at 44% and the whole at 60 + 13 = 73%. The cap keeps the
  // remaining time from going negative when all are finished and a work file is still there.
  const double done = std::min(static_cast<double>(finished) + (in_progress ? 0.5 : 0.0),
                               static_cast<double>(total));
  const long long stage_percent = std::min(100LL, round_half_even(done * 100.0 / total));
  Json eta = nullptr;
  Json eta_seconds = nullptr;
  // Without any finished or started clip there is no pace to project, and `done` would be a zero
  // divisor. With `done` at 3.5 of 8 after 700 s, a clip takes 200 s and the remaining 4.5 need
  // 900 s.
  if (done > 0 && elapsed_seconds > 0) {
    const double remaining = elapsed_seconds / done * (static_cast<double>(total) - done);
    eta = human_duration(remaining);
    eta_seconds = round_half_even(remaining);
  }
  std::string detail = fmt::format("已完成 {}/{} 条成片", finished, total);
  if (in_progress) {
    detail += " · 下一条生成中";
  }
  return Json{{"percent", std::min(90LL, 60 + round_half_even(stage_percent * 0.3))},
              {"stage_percent", stage_percent},
              {"mode", "measured"},
              {"detail", detail},
              {"eta", eta},
              {"eta_seconds", eta_seconds}};
}

namespace {

// The stage's time in whole seconds beside its text, so the page can let it run on between
// two polls; a remaining time only where one was measured.
Json with_seconds(Json record, double elapsed) {
  // A speech record carries `eta` as the engine's own text without a number of seconds, so it gets
  // null here, while the figure measured for rendering is kept.
  record["elapsed_seconds"] = round_half_even(std::max(0.0, elapsed));
  if (!record.contains("eta_seconds")) {
    record["eta_seconds"] = nullptr;
  }
  return record;
}

Json stage_progress(const Json& row, std::string_view stage, const fs::path& log_path,
                    double elapsed) {
  const std::string elapsed_text = human_duration(elapsed);
  if (stage == "transcription") {
    if (auto bar =
            whisper_progress(log_path, row.contains("updated_at") ? row["updated_at"] : Json())) {
      const long long bar_percent = bar->at("percent").get<long long>();
      // Maps the bar's 0 to 100 onto 10 to 28 of the whole job: 50% adds 9 and shows 19.
      return Json{{"percent", std::min(28LL, 10 + round_half_even(bar_percent * 0.18))},
                  {"stage_percent", bar_percent},
                  {"mode", "measured"},
                  {"detail", fmt::format("本地字幕识别 {}%", bar_percent)},
                  {"elapsed", elapsed_text},
                  {"eta", (*bar)["eta"]},
                  {"current_frames", (*bar)["current_frames"]},
                  {"total_frames", (*bar)["total_frames"]},
                  {"rate", (*bar)["rate"]}};
    }
  }
  if (auto measured = clip_artifact_progress(row, stage, elapsed)) {
    Json record = std::move(*measured);
    record["elapsed"] = elapsed_text;
    return record;
  }
  // Reached by stages without a measurement and by measurable ones that have left no traces yet;
  // the null `stage_percent` and the `estimated` mode tell the page so.
  const StageInfo info = stage_info(stage);
  return Json{{"percent", info.baseline_percent},
              {"stage_percent", nullptr},
              {"mode", "estimated"},
              {"detail", info.detail},
              {"elapsed", elapsed_text},
              {"eta", nullptr}};
}

}  // namespace

Json universal_progress(const Json& row, std::string_view stage, const fs::path& log_path,
                        const platform::Clock& clock) {
  // One clock reading serves both the elapsed text and the elapsed seconds, so the two cannot
  // disagree.
  const double elapsed = stage_elapsed_seconds(row, clock);
  return with_seconds(stage_progress(row, stage, log_path, elapsed), elapsed);
}

Json processing_snapshot(const std::vector<Json>& rows, const Json& summary,
                         const fs::path& log_path, const platform::Clock& clock) {
  const Json queued =
      summary.is_object() && summary.contains("queued") ? summary["queued"] : Json(0);
  // The first match returns, so with rows ordered newest first the newest processing row is shown
  // and the others are ignored.
  for (const auto& row : rows) {
    if (text_field(row, "status") != "processing") {
      continue;
    }
    std::string stage = text_field(row, "stage");
    if (stage.empty()) {
      stage = "processing";
    }
    long long attempts = 0;
    if (const auto found = row.find("attempts");
        found != row.end() && json_text::is_integer(*found)) {
      attempts = found->get<long long>();
    }
    return Json{{"active", true},
                {"queued", queued},
                {"stage", stage},
                {"stage_label", stage_info(stage).label},
                {"source_name", fs::path(text_field(row, "source")).filename().string()},
                {"updated_at", row.contains("updated_at") ? row["updated_at"] : Json()},
                {"attempts", attempts},
                {"progress", universal_progress(row, stage, log_path, clock)}};
  }
  // The idle record has no `updated_at` or `attempts`, so readers should look at `active` first.
  return Json{{"active", false},        {"queued", queued},
              {"stage", "idle"},        {"stage_label", "等待新任务"},
              {"source_name", nullptr}, {"progress", nullptr}};
}

}  // namespace vosketra::local_progress
