// The whole-session pipeline on one recorded 2-minute segment, and the bare FFmpeg work inside
// it. Run by hand, one process per measurement, in this order:
//   pipeline_bench prepare DIR  writes the 125 s recording (540x960, 30 fps) and the config
//   pipeline_bench prepare DIR full
//                               the same at 1080x1920 with the product's own encoder preset,
//                               for the real-time factor of a full-size segment
//   pipeline_bench record DIR   runs the pipeline once with ffmpeg and ffprobe wrapped, noting
//                               every command (and the inputs our code made for it)
//   pipeline_bench whole DIR    runs the whole pipeline on a fresh copy of the session against
//                               the fake speech and chat services; prints seconds per stage
//                               and the CPU time of the process and of its programs
//   pipeline_bench bare DIR     runs just the noted ffmpeg and ffprobe commands, in order, on a
//                               fresh copy of the session; fails when one of them ends
//                               otherwise than it did in the pipeline
//   pipeline_bench accept DIR   runs `whole`, then keeps every final clip of the session one
//                               after another as the seller's "确认保留" does in cloud mode
//                               (the packaged program's mode); prints seconds per clip and
//                               how many clips it rendered again
//   pipeline_bench compare DIR [ROUNDS]
//                               records the commands of this build, then runs `whole` (in
//                               DIR/whole) and `bare` side by side, ROUNDS times (3), as child
//                               processes and prints the CPU time (user + system) of each,
//                               their ratio and the machine's load. The chain's cost is all
//                               that `whole` used after its set-up; the bare cost is that of
//                               the replayed programs alone. The goal is a ratio of at most
//                               1.05. Pin it: taskset -c 0-3 pipeline_bench compare DIR.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "bench_cpu.hpp"
#include "bench_media.hpp"
#include "config/utils.hpp"
#include "fakes/fake_chat_service.hpp"
#include "fakes/fake_speech_service.hpp"
#include "review/publisher.hpp"
#include "review/review_actions.hpp"
#include "roles/pipeline.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vosketra;
using testing::FakeChatReply;
using testing::FakeChatService;
using testing::FakeSpeechService;

constexpr int kSegmentSeconds = 125;
constexpr const char* kRecordDirEnv = "VOSKETRA_BENCH_RECORD_DIR";
constexpr const char* kRealPathEnv = "VOSKETRA_BENCH_REAL_PATH";

fs::path session_of(const fs::path& dir) {
  return dir / "work" / "Recordings" / "主播" / "2026-12-14" / "session_1";
}

void run_or_throw(std::vector<std::string> argv) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  const auto result = platform::run_capture(std::move(options));
  if (result.exit_status != 0) {
    throw std::runtime_error(result.standard_error);
  }
}

void prepare(const fs::path& dir, bool full_size) {
  const int width = full_size ? 1080 : 540;
  const int height = full_size ? 1920 : 960;
  fs::create_directories(dir / "source");
  run_or_throw(bench::test_recording_command(dir / "source" / "segment_0001.mkv", width, height, 30,
                                             kSegmentSeconds, "veryfast"));
  Json config = json_text::read_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json");
  config["commercial"]["mode"] = "direct_dev";
  config["transcription"]["engine"] = "volcengine-asr";
  config["transcription"]["cloud"]["retry_attempts"] = 1;
  config["correction"]["model"] = "deepseek-correction";
  config["analysis"]["provider"] = "deepseek";
  config["analysis"]["model"] = "deepseek-analysis";
  config["candidate_review"]["model"] = "deepseek-review";
  config["opening_review"]["enabled"] = false;
  config["output"] = Json{{"width", width}, {"height", height}, {"fps", 30}};
  if (!full_size) {
    // The product's default "medium" makes a run take minutes; the ratio is what is measured.
    config["rendering"]["libx264_preset"] = "veryfast";
    config["rendering"]["subtitle_font_size"] = 32;
  }
  config["quality_control"]["minimum_file_size_mb"] = 0.1;
  config["products"]["catalog"] = Json{{"hair_repair_mask", {{"display_name", "发膜"}}}};
  config["publishing"]["prefer_hard_links"] = false;
  utils::write_json(dir / "config.json", config);
}

// A fresh session folder from the prepared recording, the same path every time.
void fresh_session(const fs::path& dir) {
  fs::remove_all(dir / "work");
  const fs::path session = session_of(dir);
  fs::create_directories(session / "segments");
  fs::create_directories(dir / "work" / "tmp");
  fs::copy_file(dir / "source" / "segment_0001.mkv", session / "segments" / "segment_0001.mkv");
  utils::write_json(session / "session.json",
                    Json{{"session_id", "session_1"},
                         {"status", "completed"},
                         {"created_at", "2026-12-14T20:00:00+08:00"},
                         {"anchor", {{"name", "主播"}, {"room_id", "9001"}}}});
  utils::write_json(session / "session_product.json", Json{{"schema_version", 2},
                                                           {"locked", true},
                                                           {"key", "hair_repair_mask"},
                                                           {"name", "发膜"},
                                                           {"source", "manual_override"},
                                                           {"approval_safe", true}});
}

// The corrected lines of a correction request: the asked-for lines as they were.
FakeChatReply echo_correction(const std::string& prompt) {
  Json lines = Json::array();
  const std::size_t begin = prompt.find("需要校对并返回的字幕：");
  const std::size_t end = prompt.find("\n\n", begin);
  std::size_t at = prompt.find("\n[", begin);
  while (at != std::string::npos && (end == std::string::npos || at < end)) {
    const std::size_t close = prompt.find(']', at);
    const std::size_t text = prompt.find("] ", prompt.find(']', close + 1));
    const std::size_t line_end = prompt.find('\n', at + 1);
    lines.push_back(
        {{"id", std::stoll(prompt.substr(at + 2, close - at - 2))},
         {"text", prompt.substr(text + 2, line_end == std::string::npos ? std::string::npos
                                                                        : line_end - text - 2)}});
    at = prompt.find("\n[", at + 1);
  }
  return FakeChatReply::content(Json{{"segments", lines}}.dump());
}

// Runs the pipeline against the fakes; returns seconds per stage.
std::vector<std::pair<std::string, double>> run_whole(const fs::path& dir) {
  FakeSpeechService speech;
  FakeChatService chat;
  std::vector<Json> utterances;
  for (int index = 0; index * 5 + 5 <= kSegmentSeconds; ++index) {
    utterances.push_back(FakeSpeechService::utterance(
        index % 2 == 0 ? "这款发膜特别修护，今天直播间有优惠。" : "大家看一下发膜的用法。",
        index * 5000 + 200, index * 5000 + 4600));
  }
  speech.set_default_reply(
      FakeSpeechService::recognized(utterances, std::nullopt, kSegmentSeconds * 1000));
  chat.set_responder([](const Json& body) {
    const std::string prompt = body["messages"].back()["content"].get<std::string>();
    if (body["model"] == "deepseek-correction") {
      return echo_correction(prompt);
    }
    if (body["model"] == "deepseek-review") {
      return FakeChatReply::content(
          R"({"reviews": [{"id": 1, "decision": "keep", "score": 88, "reason": "完整"},
                          {"id": 2, "decision": "keep", "score": 86, "reason": "完整"}]})");
    }
    return FakeChatReply::content(
        R"({"product_key": "hair_repair_mask", "product_name": "发膜", "overall_summary": "发膜讲解",
            "clips": [{"start": 0.2, "end": 61.6, "score": 86, "types": ["痛点"],
                       "recommended_use": "千川", "title": "保湿发膜", "summary": "讲解发膜",
                       "reason": "完整讲解", "risk_flags": []},
                      {"start": 62.2, "end": 123.6, "score": 84, "types": ["优惠"],
                       "recommended_use": "千川", "title": "发膜优惠", "summary": "优惠讲解",
                       "reason": "完整讲解", "risk_flags": []}]})");
  });

  Json config = utils::read_json(dir / "config.json");
  config["transcription"]["cloud"]["endpoint"] = speech.endpoint();
  config["analysis"]["base_url"] = chat.base_url();
  config["paths"]["recordings"] = (dir / "work" / "Recordings").string();
  config["paths"]["outputs"] = (dir / "work" / "outputs").string();
  config["paths"]["logs"] = (dir / "work" / "logs").string();
  const auto logger = utils::setup_logger(config, std::string(pipeline::kLoggerName));

  std::vector<std::pair<std::string, double>> seconds;
  std::vector<pipeline::Stage> stages = pipeline::session_stages();
  for (auto& stage : stages) {
    stage.run = [&seconds, name = stage.name, run = stage.run](
                    const fs::path& session, const Json& stage_config,
                    const logging::Logger& stage_logger, bool force) {
      const auto started = std::chrono::steady_clock::now();
      Json result = run(session, stage_config, stage_logger, force);
      seconds.emplace_back(
          name, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      return result;
    };
  }
  const Json state = pipeline::run_stages(session_of(dir), config, logger, {.force = true}, stages,
                                          platform::real_clock());
  std::cerr << fmt::format("final clips: {}\n", state["final_video_count"].get<int>());
  return seconds;
}

// Keeps every final of the session in cloud mode, one at a time; returns the seconds of each
// and whether it was rendered again.
std::vector<std::pair<double, bool>> accept_all(const fs::path& dir) {
  Json config = utils::read_json(dir / "config.json");
  config["commercial"]["mode"] = "ostrak_cloud";
  config["paths"]["recordings"] = (dir / "work" / "Recordings").string();
  config["paths"]["outputs"] = (dir / "work" / "outputs").string();
  config["paths"]["logs"] = (dir / "work" / "logs").string();
  const auto logger = utils::setup_logger(config, "vosket.review");
  std::vector<std::pair<double, bool>> results;
  for (const fs::path& record : publisher::final_metadata_files(session_of(dir))) {
    const Json before = json_text::read_file(record).value("completed_at_utc", Json());
    const auto started = std::chrono::steady_clock::now();
    review::accept_review_item(record, config, logger);
    results.emplace_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
        json_text::read_file(record).value("completed_at_utc", Json()) != before);
  }
  return results;
}

void set_bench_environment(const fs::path& dir) {
  platform::set_env(std::string(utils::kDataRootEnv), (dir / "work").string());
  platform::set_env(std::string(utils::kConfigPathEnv), (dir / "config.json").string());
  platform::set_env("XDG_CONFIG_HOME", (dir / "work" / "xdg").string());
  platform::set_env("TMPDIR", (dir / "work" / "tmp").string());
  platform::set_env("VOSKET_SERVICE", "1");
  platform::set_env("DEEPSEEK_API_KEY", "sk-bench-0123456789abcdef");
  platform::set_env("VOLCENGINE_ASR_API_KEY", "bench-speech-key-0123456789");
}

// ---- Recording and replaying the FFmpeg work ---------------------------------------------

// Our code hands FFmpeg the files and folders it holds open as "/proc/<pid>/fd/<n>", which
// lead nowhere once the pipeline has ended: a replay of such a command fails at once and costs
// nothing. The command is noted with the paths those entries reach now.
std::string with_held_paths_resolved(const std::string& argument) {
  static const std::regex held("/proc/[0-9]+/fd/[0-9]+");
  std::string resolved;
  std::size_t copied = 0;
  for (std::sregex_iterator match(argument.begin(), argument.end(), held), end; match != end;
       ++match) {
    std::error_code error;
    const fs::path reached = fs::read_symlink(match->str(), error);
    if (error || !reached.is_absolute()) {
      continue;
    }
    const auto at = static_cast<std::size_t>(match->position());
    resolved += argument.substr(copied, at - copied) + reached.string();
    copied = at + match->str().size();
  }
  return resolved + argument.substr(copied);
}

fs::path status_file(const fs::path& dir, std::size_t index) {
  return dir / "statuses" / std::to_string(index);
}

// Called as `ffmpeg` or `ffprobe` from the record folder's bin: notes the command and every
// file of the work tree it names (inputs our code wrote, such as text layers), then runs the
// real program and notes how it ended.
int wrapped(const std::string& program, int argc, char** argv) {
  const fs::path dir = platform::get_env(kRecordDirEnv).value_or("");
  const fs::path work = dir / "work";
  std::vector<std::string> arguments = {program};
  const std::size_t index = [&] {
    std::size_t count = 0;
    std::ifstream existing(dir / "commands.jsonl");
    for (std::string line; std::getline(existing, line);) {
      ++count;
    }
    return count;
  }();
  for (int at = 1; at < argc; ++at) {
    arguments.push_back(with_held_paths_resolved(argv[at]));
    const fs::path named = arguments.back();
    std::error_code error;
    const auto relative = named.lexically_relative(work);
    if (named.is_absolute() && !relative.empty() && *relative.begin() != ".." &&
        fs::is_regular_file(named, error)) {
      const fs::path kept = dir / "kept" / std::to_string(index) / relative;
      fs::create_directories(kept.parent_path());
      fs::copy_file(named, kept, fs::copy_options::overwrite_existing, error);
    }
  }
  std::ofstream(dir / "commands.jsonl", std::ios::app) << Json(arguments).dump() << '\n';
  platform::SpawnOptions options;
  // The program gets the command as our code gave it, held descriptors and all.
  options.argv.assign(argv, argv + argc);
  options.argv[0] =
      platform::find_program(program, platform::get_env(kRealPathEnv)).value_or(program).string();
  options.standard_input = platform::StreamSpec::inherit();
  const int status = platform::ChildProcess::spawn(options).wait();
  fs::create_directories(status_file(dir, index).parent_path());
  std::ofstream(status_file(dir, index)) << status;
  return status < 0 ? 128 - status : status;
}

void record(const fs::path& dir, const char* self) {
  fs::remove_all(dir / "kept");
  fs::remove_all(dir / "statuses");
  fs::remove(dir / "commands.jsonl");
  fs::create_directories(dir / "bin");
  for (const char* program : {"ffmpeg", "ffprobe"}) {
    fs::remove(dir / "bin" / program);
    fs::create_symlink(fs::absolute(self), dir / "bin" / program);
  }
  const std::string path = platform::get_env("PATH").value_or("");
  platform::set_env(kRealPathEnv, path);
  platform::set_env(kRecordDirEnv, dir.string());
  platform::set_env("PATH", (dir / "bin").string() + ":" + path);
  run_whole(dir);
}

// How a noted command ended when it was recorded.
int recorded_status(const fs::path& dir, std::size_t index) {
  std::ifstream file(status_file(dir, index));
  int status = 0;
  if (!(file >> status)) {
    throw std::runtime_error(fmt::format("no exit status was noted for command {}", index));
  }
  return status;
}

// Returns the number of commands replayed. Throws when a command ends otherwise than it did
// in the pipeline: a replay that fails early would cost next to nothing and flatter the chain.
std::size_t bare(const fs::path& dir) {
  std::ifstream commands(dir / "commands.jsonl");
  std::size_t index = 0;
  for (std::string line; std::getline(commands, line); ++index) {
    const Json arguments = json_text::parse(line);
    // The files our code wrote for this command come back; FFmpeg's own come from the replay.
    const fs::path kept = dir / "kept" / std::to_string(index);
    std::error_code error;
    for (fs::recursive_directory_iterator file(kept, error), end; !error && file != end;
         file.increment(error)) {
      const fs::path target = dir / "work" / file->path().lexically_relative(kept);
      if (file->is_regular_file() && !fs::exists(target)) {
        fs::create_directories(target.parent_path());
        fs::copy_file(file->path(), target);
      }
    }
    std::vector<std::string> argv = arguments.get<std::vector<std::string>>();
    for (const auto& argument : argv) {
      const fs::path named = argument;
      if (named.is_absolute() && argument.starts_with((dir / "work").string())) {
        fs::create_directories(named.parent_path());
      }
    }
    platform::SpawnOptions options;
    options.argv = std::move(argv);
    const auto result = platform::run_capture(std::move(options));
    if (result.exit_status != recorded_status(dir, index)) {
      throw std::runtime_error(fmt::format("command {} ended with {} (recorded: {}): {}\n{}", index,
                                           result.exit_status, recorded_status(dir, index), line,
                                           result.standard_error));
    }
  }
  return index;
}

// A second folder for `whole` beside the replay's, sharing the recording and the config, so
// both can run at once.
fs::path whole_folder(const fs::path& dir) {
  const fs::path twin = dir / "whole";
  fs::create_directories(twin);
  for (const char* shared : {"source", "config.json"}) {
    if (!fs::exists(fs::symlink_status(twin / shared))) {
      fs::create_symlink(dir / shared, twin / shared);
    }
  }
  return twin;
}

void compare(const std::string& self, const fs::path& dir, int rounds) {
  bench::run_measured({self, "record", dir.string()});
  const fs::path twin = whole_folder(dir);
  double whole_total = 0.0;
  double bare_total = 0.0;
  for (int round = 1; round <= rounds; ++round) {
    // Side by side: on a shared machine the same commands cost 10 % more or less from one
    // minute to the next, so only runs that meet the same load can be compared.
    auto whole_run = bench::measure_async({self, "whole", twin.string()});
    auto bare_run = bench::measure_async({self, "bare", dir.string()});
    const bench::CpuSplit whole = whole_run.get();
    const bench::CpuSplit replay = bare_run.get();
    const double chain = whole.total();
    std::cout << fmt::format(
                     "round {}: chain {:.2f} s CPU (own {:.2f} s, programs {:.2f} s), bare "
                     "commands {:.2f} s CPU, ratio {:.3f}, {}",
                     round, chain, whole.own, whole.programs, replay.programs,
                     chain / replay.programs, bench::load_text())
              << std::endl;
    whole_total += chain;
    bare_total += replay.programs;
  }
  std::cout << fmt::format("chain / bare commands = {:.3f} CPU (goal: at most 1.05)\n",
                           whole_total / bare_total);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string called = fs::path(argv[0]).filename().string();
  if (called == "ffmpeg" || called == "ffprobe") {
    return wrapped(called, argc, argv);
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool full_size = argc == 4 && mode == "prepare" && std::string(argv[3]) == "full";
  const bool comparing = (argc == 3 || argc == 4) && mode == "compare";
  if (argc != 3 && !full_size && !comparing) {
    std::cerr << "usage: pipeline_bench prepare|record|whole|accept|bare|compare DIR "
                 "(prepare DIR full, compare DIR ROUNDS)\n";
    return 2;
  }
  const fs::path dir = fs::absolute(argv[2]);
  try {
    if (mode == "prepare") {
      prepare(dir, full_size);
      return 0;
    }
    if (comparing) {
      compare(fs::absolute(argv[0]).string(), dir, argc == 4 ? std::stoi(argv[3]) : 3);
      return 0;
    }
    fresh_session(dir);
    set_bench_environment(dir);
    const bench::CpuMeter meter;
    if (mode == "record") {
      record(dir, argv[0]);
    } else if (mode == "whole") {
      double total = 0;
      for (const auto& [stage, seconds] : run_whole(dir)) {
        std::cout << fmt::format("{:<16} {:8.2f} s\n", stage, seconds);
        total += seconds;
      }
      std::cout << fmt::format("{:<16} {:8.2f} s\n", "total", total);
      meter.print();
    } else if (mode == "accept") {
      run_whole(dir);
      const bench::CpuMeter accepting;
      for (const auto& [seconds, rendered] : accept_all(dir)) {
        std::cout << fmt::format("{:<16} {:8.2f} s{}\n", "确认保留", seconds,
                                 rendered ? "  (rendered again)" : "");
      }
      accepting.print();
    } else if (mode == "bare") {
      const std::size_t commands = bare(dir);
      std::cout << fmt::format("{} commands\n", commands);
      meter.print();
    } else {
      std::cerr << "unknown mode " << mode << "\n";
      return 2;
    }
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
