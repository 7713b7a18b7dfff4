/*
 * Checks how memory, architecture, GPU vendors and FFmpeg's encoders become a hardware record, and
 * how that record fills the auto values of a configuration. Most tests fill a DetectOptions, pass
 * it to detect_hardware and compare the record or the recommendations derived from it; the last
 * ones carry a record on through resolve_runtime_config and load_config. FFmpeg and nvidia-smi are
 * shell scripts in a temporary directory, and the FFmpeg scripts log their arguments, so a test
 * can count the runs and tell a cached answer from a fresh one. Encoder lists, probe results and
 * the hardware override outlive a single call, so the fixture clears them around each test.
 */
#include "config/platform_profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.hpp"
#include "config/config.hpp"
#include "config/utils.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/platform/system_info.hpp"

namespace vosketra::platform_profile {
namespace {

namespace fs = std::filesystem;
using vosketra::testing::read_file;
using vosketra::testing::ScopedEnv;
using vosketra::testing::TempDir;
using vosketra::testing::write_file;

// 2^30 bytes, in 64 bits so that products such as 32 * kGib (2^35) do not overflow an int.
constexpr std::uint64_t kGib = 1073741824ULL;

// Answers like FFmpeg: an encoder list, and per encoder a test encode that passes, fails
// with a typical message or hangs. Every run is appended to ffmpeg.log.
constexpr std::string_view kFakeFfmpeg = R"(#!/bin/sh
echo "$*" >> '@LOG@'
case "$*" in
  *-encoders*)
    printf '%s\n' 'Encoders:' ' V..... = Video' ' A..... = Audio' ' ------' \
      ' V....D libx264              libx264 H.264' ' V....D h264_nvenc           NVIDIA NVENC' \
      ' V....D h264_qsv             H.264 (Intel Quick Sync Video)' \
      ' V....D h264_amf             AMD AMF H.264 Encoder' ' A....D aac                  AAC' ;;
  *h264_nvenc*) exit 0 ;;
  *h264_qsv*) echo 'Error: No capable devices found' >&2; exit 1 ;;
  *h264_amf*) echo "Unknown encoder 'h264_amf'" >&2; exit 1 ;;
  *slow_encoder*) exec /bin/sleep 5 ;;
  *) echo 'Conversion failed!' >&2; exit 1 ;;
esac
)";

// Gives each test an empty tool directory as its whole PATH, a run log and cleared caches. A test
// that installs no tool therefore sees a machine without FFmpeg and nvidia-smi.
class PlatformProfileTest : public ::testing::Test {
 protected:
  // The directory has to exist before install_tool writes into it. The resets come before the test
  // body because an encoder list or probe result left in the process would answer in place of the
  // fake tools.
  void SetUp() override {
    fs::create_directories(bin_);
    reset_encoder_capability_cache();
    override_detected_hardware(std::nullopt);
  }
  // Runs after a failed ASSERT too, so an overridden record, such as the 4 GiB one of the
  // load_config test, cannot reach a later test in this process.
  void TearDown() override {
    reset_encoder_capability_cache();
    override_detected_hardware(std::nullopt);
  }

  // Takes the script by value because it fills in the log path before writing the program. A
  // script without the placeholder is installed as it is and leaves no trace in the log.
  void install_tool(const std::string& name, std::string script) {
    const auto at = script.find("@LOG@");
    // Replaces the first placeholder only, so a script may name the log once; 5 is the length of
    // "@LOG@".
    if (at != std::string::npos) {
      script.replace(at, 5, log_.string());
    }
    testing::write_program(bin_, name, script);
  }
  // The script calls /bin/sleep by its full path because PATH holds nothing but bin_. It uses exec
  // there so that the sleep takes over the shell's process, and ending that one process on a
  // timeout leaves no sleeper behind.
  void install_ffmpeg() { install_tool("ffmpeg", std::string(kFakeFfmpeg)); }

  // Reads the log afresh on each call, one entry per run with the arguments joined by spaces.
  // Before the first run the file does not exist and the result is empty, so "FFmpeg was not
  // asked" needs no special case. The count covers the whole test and is not cleared by
  // reset_encoder_capability_cache.
  std::vector<std::string> ffmpeg_runs() const {
    std::vector<std::string> runs;
    std::ifstream stream(log_);
    for (std::string line; std::getline(stream, line);) {
      runs.push_back(line);
    }
    return runs;
  }

  // The order of these members matters: bin_ and log_ are built from dir_, and path_ reads bin_,
  // so each must be declared after what it uses.
  TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path log_ = dir_ / "ffmpeg.log";
  // Only the fake tools are reachable, so no real FFmpeg or nvidia-smi answers.
  ScopedEnv path_{"PATH", bin_.string()};
};

// Sets every option that would otherwise be looked up on the test machine, so the record depends
// on the arguments alone. Without encoders and vendors the result is the CPU profile. Passing an
// encoder set also means that it is taken as given, with no test encode.
HardwareRecord windows_record(std::uint64_t memory_bytes, NameSet encoders = {},
                              NameSet vendors = {}) {
  DetectOptions options;
  options.system = "Windows";
  options.machine = "AMD64";
  options.memory_bytes = memory_bytes;
  options.encoders = std::move(encoders);
  options.vendors = std::move(vendors);
  options.nvidia_present = false;
  return detect_hardware(options);
}

TEST_F(PlatformProfileTest, MemoryDecidesSupportTierAndModel) {
  struct Case {
    std::uint64_t memory_bytes;
    double memory_gb;
    bool supported;
    std::string tier;
    std::string model;
  };
  // Rows sit on both sides of the limits 7.5, 15 and 23. The reported size is rounded to one
  // decimal: 16,000,000,000 bytes are 14.901 GiB, reported as 14.9, so a machine sold as 16 GB in
  // decimal units stays in the compatibility tier, while 15 * kGib is mainstream. The refusal text
  // speaks of 8GB, yet 7.5 is already accepted.
  const std::vector<Case> cases = {
      {static_cast<std::uint64_t>(7.4 * kGib), 7.4, false, "unsupported", ""},
      {static_cast<std::uint64_t>(7.5 * kGib), 7.5, true, "compatibility", "medium"},
      {static_cast<std::uint64_t>(14.9 * kGib), 14.9, true, "compatibility", "medium"},
      {16'000'000'000ULL, 14.9, true, "compatibility", "medium"},
      {15 * kGib, 15.0, true, "mainstream", "large-v3-turbo"},
      {static_cast<std::uint64_t>(22.9 * kGib), 22.9, true, "mainstream", "large-v3-turbo"},
      {23 * kGib, 23.0, true, "performance", "large-v3-turbo"},
      // Memory that cannot be read is accepted at the lowest tier.
      {0, 0.0, true, "compatibility", "medium"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memory_bytes);
    const auto record = windows_record(c.memory_bytes);
    EXPECT_DOUBLE_EQ(record.memory_gb, c.memory_gb);
    EXPECT_EQ(record.supported, c.supported);
    EXPECT_EQ(record.market_tier, c.tier);
    // The model is compared for supported records only; the empty model in the 7.4 row is a filler
    // that no check reads.
    if (c.supported) {
      EXPECT_EQ(record.profile, "windows_cpu");
      EXPECT_FALSE(record.unsupported_reason.has_value());
      EXPECT_EQ(recommendations(record).transcription_model, c.model);
    } else {
      EXPECT_EQ(record.profile, "unsupported");
      EXPECT_EQ(record.unsupported_reason, "Windows版至少需要8GB内存");
    }
  }
}

TEST_F(PlatformProfileTest, RefusesOtherSystemsAndArchitectures) {
  struct Case {
    std::string system;
    std::string machine;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"Windows", "ARM64", "Windows版当前只支持Windows 10/11 x64"},
      {"Windows", "", "Windows版当前只支持Windows 10/11 x64"},
      {"Darwin", "x86_64", "当前只支持Windows 10/11 x64"},
      {"Windows", "x86_64", std::nullopt},
      // The platform this backend is built for stands in for Windows.
      {"Linux", "x86_64", std::nullopt},
      {"Linux", "aarch64", "Windows版当前只支持Windows 10/11 x64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system + "/" + c.machine);
    DetectOptions options;
    options.system = c.system;
    options.machine = c.machine;
    // Enough memory for any row, so a refusal can only come from the system or the architecture.
    options.memory_bytes = 16 * kGib;
    options.encoders = NameSet{};
    options.vendors = NameSet{};
    const auto record = detect_hardware(options);
    EXPECT_EQ(record.unsupported_reason, c.reason);
    EXPECT_EQ(record.supported, !c.reason.has_value());
    EXPECT_EQ(record.profile, c.reason ? "unsupported" : "windows_cpu");
    // The machine name is stored in lower case, "ARM64" as "arm64", and an empty one is stored as
    // "unknown", even when the record is refused.
    EXPECT_EQ(record.machine, c.machine.empty() ? "unknown" : text::to_lower_ascii(c.machine));
  }
}

TEST_F(PlatformProfileTest, ProfileFollowsVerifiedEncodersAndVendors) {
  struct Case {
    NameSet encoders;
    NameSet vendors;
    std::uint64_t memory_bytes;
    std::string profile;
    std::string encoder;
    int workers;
  };
  const NameSet all = {"libx264", "h264_nvenc", "h264_qsv", "h264_amf"};
  // With several candidates NVIDIA comes before Intel and Intel before AMD, whatever the order in
  // the sets. Two workers need both the NVIDIA profile and the larger memory: NVIDIA with 16 GiB
  // and AMD with 32 GiB each get one. The last row shows that encoder names are trimmed and
  // lower-cased before they are matched.
  const std::vector<Case> cases = {
      {all, {"nvidia", "intel"}, 32 * kGib, "windows_nvidia", "h264_nvenc", 2},
      {all, {"nvidia"}, 16 * kGib, "windows_nvidia", "h264_nvenc", 1},
      {all, {"intel", "amd"}, 16 * kGib, "windows_intel_qsv", "h264_qsv", 1},
      {all, {"amd"}, 32 * kGib, "windows_amd_amf", "h264_amf", 1},
      // An encoder without its vendor's adapter is never a candidate.
      {{"h264_nvenc"}, {"intel"}, 16 * kGib, "windows_cpu", "libx264", 1},
      {{}, {"nvidia", "intel", "amd"}, 16 * kGib, "windows_cpu", "libx264", 1},
      {{" H264_QSV "}, {"intel"}, 16 * kGib, "windows_intel_qsv", "h264_qsv", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + " " + std::to_string(c.memory_bytes));
    const auto record = windows_record(c.memory_bytes, c.encoders, c.vendors);
    EXPECT_EQ(record.profile, c.profile);
    const auto recommended = recommendations(record);
    EXPECT_EQ(recommended.video_encoder, c.encoder);
    EXPECT_EQ(recommended.processing_workers, c.workers);
    EXPECT_EQ(recommended.transcription_device, c.profile == "windows_nvidia" ? "cuda" : "cpu");
    EXPECT_EQ(recommended.transcription_compute_type,
              c.profile == "windows_nvidia" ? "float16" : "int8");
  }
  EXPECT_TRUE(ffmpeg_runs().empty()) << "a given encoder set must not probe by default";
}

TEST_F(PlatformProfileTest, NvidiaFlagStandsInForTheAdapterQuery) {
  DetectOptions options;
  options.system = "Windows";
  options.machine = "amd64";
  options.memory_bytes = 16 * kGib;
  options.encoders = NameSet{"h264_nvenc"};
  // The vendors option stays unset here, so the single "nvidia" in the record has to come from
  // this flag. Adapters of the test machine must not add further vendors to it.
  options.nvidia_present = true;
  const auto record = detect_hardware(options);
  EXPECT_EQ(record.gpu_vendors, std::vector<std::string>{"nvidia"});
  EXPECT_EQ(record.hardware_encoders, std::vector<std::string>{"h264_nvenc"});
  EXPECT_EQ(record.profile, "windows_nvidia");
}

TEST_F(PlatformProfileTest, FailedNvencProbeFallsToTheNextVerifiedEncoder) {
  install_tool("ffmpeg", R"(#!/bin/sh
echo "$*" >> '@LOG@'
case "$*" in
  *h264_nvenc*) echo 'OpenEncodeSessionEx failed: unsupported device' >&2; exit 1 ;;
  *) exit 0 ;;
esac
)");
  DetectOptions options;
  options.system = "Windows";
  options.machine = "amd64";
  options.memory_bytes = 16 * kGib;
  options.encoders = NameSet{"h264_nvenc", "h264_qsv"};
  options.vendors = NameSet{"nvidia", "intel"};
  // Turns the given encoders from accepted facts into candidates that must each pass a test
  // encode. NVENC fails in the script above, so QSV, next in order, decides the profile.
  options.probe = true;
  auto record = detect_hardware(options);
  EXPECT_EQ(record.profile, "windows_intel_qsv");
  EXPECT_EQ(record.hardware_encoders, std::vector<std::string>{"h264_qsv"});
  EXPECT_EQ(hardware_encoder_failure_category("h264_nvenc", "Windows"), "unsupported");

  // The first detection used two runs, one per encoder. This one asks about NVENC again and must
  // answer from the recorded failure, so the total stays at 2 and no hardware encoder is left.
  options.encoders = NameSet{"h264_nvenc"};
  record = detect_hardware(options);
  EXPECT_EQ(record.profile, "windows_cpu");
  EXPECT_EQ(ffmpeg_runs().size(), 2U) << "each encoder is probed once per process";
}

TEST_F(PlatformProfileTest, EncoderListComesFromFfmpegAndIsCached) {
  install_ffmpeg();
  const NameSet encoders = available_ffmpeg_encoders();
  EXPECT_TRUE(encoders.count("libx264"));
  EXPECT_TRUE(encoders.count("h264_nvenc"));
  EXPECT_TRUE(encoders.count("h264_amf"));
  // The listing does contain aac, but with an A flag; only lines flagged V count.
  EXPECT_FALSE(encoders.count("aac"));
  EXPECT_EQ(available_ffmpeg_encoders(), encoders);
  ASSERT_EQ(ffmpeg_runs().size(), 1U);
  EXPECT_EQ(ffmpeg_runs()[0], "-hide_banner -encoders");
  available_ffmpeg_encoders(/*force=*/true);
  EXPECT_EQ(ffmpeg_runs().size(), 2U);
}

TEST(FfmpegEncoderListing, OnlyVideoEncoderLinesBelowTheLegendAreNames) {
  // The head of what FFmpeg 5 to 7 print, legend and separator included.
  const std::string real_header =
      "Encoders:\n"
      " V..... = Video\n"
      " A..... = Audio\n"
      " S..... = Subtitle\n"
      " .F.... = Frame-level multithreading\n"
      " ..S... = Slice-level multithreading\n"
      " ...X.. = Codec is experimental\n"
      " ....B. = Supports draw_horiz_band\n"
      " .....D = Supports direct rendering method 1\n"
      " ------\n";
  struct Row {
    std::string listing;
    NameSet names;
  };
  // The legend line " V..... = Video" has the same shape as an encoder line, flags and then a
  // word, so without skipping to the separator "=" would be taken for an encoder name. The legend
  // alone must therefore give an empty set.
  const std::vector<Row> rows = {
      {real_header + " V....D libx264              libx264 H.264 / AVC / MPEG-4 AVC (codec h264)\n"
                     " V....D h264_nvenc           NVIDIA NVENC H.264 encoder (codec h264)\n"
                     " A....D aac                  AAC (Advanced Audio Coding)\n"
                     " S..... srt                  SubRip subtitle\n",
       {"h264_nvenc", "libx264"}},
      {real_header, {}},
      // A listing without the legend is read whole.
      {" V....D libx264              libx264 H.264\n", {"libx264"}},
      {"", {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(video_encoders_of_listing(row.listing), row.names) << row.listing;
  }
}

TEST_F(PlatformProfileTest, DetectionAsksFfmpegForItsEncodersOnlyWhenAGpuIsPresent) {
  install_ffmpeg();
  DetectOptions options;
  options.system = "Windows";
  options.machine = "amd64";
  options.memory_bytes = 16 * kGib;
  options.nvidia_present = false;
  options.probe = false;
  options.vendors = NameSet{};
  EXPECT_EQ(detect_hardware(options).profile, "windows_cpu");
  EXPECT_TRUE(ffmpeg_runs().empty()) << "a configuration load would wait for FFmpeg";
  // This call reports only what is already known and starts nothing, so before any listing it has
  // no value. After the AMD detection below it equals the full handover, and the run count still
  // stays at 1.
  EXPECT_EQ(known_ffmpeg_encoders_handover(), std::nullopt);

  options.vendors = NameSet{"amd"};
  EXPECT_EQ(detect_hardware(options).profile, "windows_amd_amf");
  EXPECT_EQ(ffmpeg_runs(), std::vector<std::string>{"-hide_banner -encoders"});
  EXPECT_EQ(known_ffmpeg_encoders_handover(), ffmpeg_encoders_handover());
  EXPECT_EQ(ffmpeg_runs().size(), 1U);
}

TEST_F(PlatformProfileTest, AChildTakesTheEncoderListItsParentHandsOverForTheSameFfmpeg) {
  install_ffmpeg();
  const std::string parent_list = ffmpeg_encoders_handover();
  const NameSet parent_encoders = available_ffmpeg_encoders();
  ASSERT_TRUE(parent_encoders.count("h264_nvenc"));
  ASSERT_EQ(ffmpeg_runs().size(), 1U);

  // The child: its own caches, the parent's list in its environment.
  reset_encoder_capability_cache();
  {
    ScopedEnv handed_over(std::string(kFfmpegEncodersEnv), parent_list);
    EXPECT_EQ(available_ffmpeg_encoders(), parent_encoders);
    EXPECT_EQ(ffmpeg_runs().size(), 1U);
  }

  const std::string ffmpeg = (bin_ / "ffmpeg").string();
  struct Row {
    std::string value;
    bool taken;
  };
  // A handed-over value counts only if it is a JSON object naming the same FFmpeg path that this
  // process would use and a list made of strings alone. One wrong element, as the 7 in the third
  // row, discards the whole list.
  const std::vector<Row> rows = {
      {Json{{"ffmpeg", ffmpeg}, {"encoders", {"libx264"}}}.dump(), true},
      {Json{{"ffmpeg", "/elsewhere/ffmpeg"}, {"encoders", {"libx264"}}}.dump(), false},
      {Json{{"ffmpeg", ffmpeg}, {"encoders", {"libx264", 7}}}.dump(), false},
      {Json{{"ffmpeg", ffmpeg}}.dump(), false},
      {"libx264", false},
  };
  for (const Row& row : rows) {
    reset_encoder_capability_cache();
    ScopedEnv handed_over(std::string(kFfmpegEncodersEnv), row.value);
    // The log keeps growing over the rows, so each row is judged by the difference. A value that
    // is taken lists libx264 only: no run, and no h264_nvenc. A value that is refused makes the
    // fake FFmpeg answer, which costs one run and does list h264_nvenc. The forced check then adds
    // one run in both cases, giving 1 and 2.
    const std::size_t runs_before = ffmpeg_runs().size();
    const NameSet encoders = available_ffmpeg_encoders();
    EXPECT_EQ(ffmpeg_runs().size() - runs_before, row.taken ? 0U : 1U) << row.value;
    EXPECT_EQ(encoders.count("h264_nvenc"), row.taken ? 0U : 1U) << row.value;
    // A forced check always asks FFmpeg itself.
    available_ffmpeg_encoders(/*force=*/true);
    EXPECT_EQ(ffmpeg_runs().size() - runs_before, row.taken ? 1U : 2U) << row.value;
  }
}

TEST_F(PlatformProfileTest, MissingFfmpegGivesNoEncodersAndTheCpuProfile) {
  EXPECT_TRUE(available_ffmpeg_encoders().empty());
  DetectOptions options;
  options.system = "Windows";
  options.machine = "amd64";
  options.memory_bytes = 16 * kGib;
  // All three vendors are present, so the only thing missing is an encoder: adapters alone must
  // not lead to a GPU profile.
  options.vendors = NameSet{"nvidia", "intel", "amd"};
  options.nvidia_present = false;
  const auto record = detect_hardware(options);
  EXPECT_EQ(record.profile, "windows_cpu");
  EXPECT_EQ(recommendations(record).video_encoder, "libx264");
}

TEST_F(PlatformProfileTest, ProbeCategoriesFromTheTestEncode) {
  install_ffmpeg();
  struct Case {
    std::string encoder;
    bool available;
    std::string category;
  };
  const NameSet vendors = {"nvidia", "intel", "amd"};
  // Each row matches one branch of the fake script: exit status 0 gives "ok", and otherwise the
  // error text picks the category. The last two names belong to no GPU vendor and are still tried,
  // so the vendor check does not stop them.
  const std::vector<Case> cases = {
      {"h264_nvenc", true, "ok"},
      {"h264_qsv", false, "device_unavailable"},
      {"h264_amf", false, "unsupported"},
      {"slow_encoder", false, "timeout"},
      {"other_encoder", false, "process_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    // The limit of 0.1 seconds lies far below the 5 seconds slow_encoder sleeps, which gives the
    // timeout category without a long test.
    const auto result = probe_hardware_encoder(c.encoder, "Windows", vendors, std::nullopt,
                                               std::chrono::duration<double>(0.1));
    EXPECT_EQ(result.available, c.available);
    EXPECT_EQ(result.category, c.category);
    EXPECT_EQ(result.encoder, c.encoder);
  }
  // The exact command of the first row: one black 64x64 frame is encoded and sent to FFmpeg's null
  // output, so the probe writes no media file. The d=0.10 is the length of the generated clip, not
  // the time limit.
  EXPECT_EQ(ffmpeg_runs()[0],
            "-hide_banner -loglevel error -f lavfi -i color=c=black:s=64x64:d=0.10 "
            "-frames:v 1 -an -c:v h264_nvenc -f null -");
  // A failed probe is also remembered as the encoder's failure category, while a successful one
  // leaves no category.
  EXPECT_EQ(hardware_encoder_failure_category("h264_qsv", "Windows"), "device_unavailable");
  EXPECT_FALSE(hardware_encoder_failure_category("h264_nvenc", "Windows").has_value());
}

TEST_F(PlatformProfileTest, ProbeRunsOnceAndHonoursRecordedFailures) {
  install_ffmpeg();
  const NameSet vendors = {"nvidia", "intel"};
  // The padded upper-case name and the plain one must share one cache entry, hence a single run
  // for both calls. Only the forced probe below runs FFmpeg a second time.
  EXPECT_TRUE(probe_hardware_encoder(" H264_NVENC ", "Windows", vendors).available);
  EXPECT_TRUE(probe_hardware_encoder("h264_nvenc", "Windows", vendors).available);
  EXPECT_EQ(ffmpeg_runs().size(), 1U);
  probe_hardware_encoder("h264_nvenc", "Windows", vendors, std::nullopt,
                         std::chrono::duration<double>(4.0), /*force=*/true);
  EXPECT_EQ(ffmpeg_runs().size(), 2U);

  // The first recorded category wins and the second call changes nothing. The fake script would
  // report the same category for QSV, so it is the unchanged run count that shows the answer came
  // from the record.
  mark_hardware_encoder_failed("h264_qsv", "Windows", "device_unavailable");
  mark_hardware_encoder_failed("h264_qsv", "Windows", "later_category");
  const auto qsv = probe_hardware_encoder("h264_qsv", "Windows", vendors);
  EXPECT_FALSE(qsv.available);
  EXPECT_EQ(qsv.category, "device_unavailable");
  EXPECT_EQ(ffmpeg_runs().size(), 2U) << "a recorded failure must not run FFmpeg";

  // A missing adapter answers at once and is not cached.
  const auto amf = probe_hardware_encoder("h264_amf", "Windows", vendors);
  EXPECT_EQ(amf.category, "gpu_vendor_unavailable");
  EXPECT_EQ(ffmpeg_runs().size(), 2U);
  // With the AMD adapter present the same encoder now reaches FFmpeg, which answers "Unknown
  // encoder". Had the missing adapter been cached above, this would still say
  // gpu_vendor_unavailable.
  EXPECT_EQ(probe_hardware_encoder("h264_amf", "Windows", NameSet{"amd"}).category, "unsupported");

  reset_encoder_capability_cache();
  EXPECT_FALSE(hardware_encoder_failure_category("h264_qsv", "Windows").has_value());
}

TEST_F(PlatformProfileTest, JobFailuresAreRecordedForHardwareEncodersOnly) {
  mark_hardware_encoder_failed("libx264", "Windows", "process_failed");
  EXPECT_FALSE(hardware_encoder_failure_category("libx264", "Windows").has_value());
  // Encoder names are matched without regard to case, and a category is cut to 40 characters, so
  // 50 come back as 40. Failures are kept per system as well: the one recorded for Windows is not
  // found under Linux.
  mark_hardware_encoder_failed("H264_AMF", "Windows", std::string(50, 'x'));
  EXPECT_EQ(hardware_encoder_failure_category("h264_amf", "Windows"), std::string(40, 'x'));
  EXPECT_FALSE(hardware_encoder_failure_category("h264_amf", "Linux").has_value());
  mark_hardware_encoder_failed("h264_nvenc", "Windows");
  EXPECT_EQ(hardware_encoder_failure_category("h264_nvenc", "Windows"), "process_failed");
}

TEST_F(PlatformProfileTest, VerifiedEncodersKeepTheirOrderOnSupportedSystemsOnly) {
  const NameSet offered = {"h264_amf", "h264_qsv", "h264_nvenc", "libx264"};
  const NameSet vendors = {"amd", "intel", "nvidia"};
  // The last argument turns probing off, so this passes before any FFmpeg is installed. The result
  // follows the fixed order NVENC, QSV, AMF rather than that of the sets, and libx264 drops out
  // because it is no hardware encoder. With probing on, only NVENC passes the fake test encode.
  EXPECT_EQ(verified_hardware_encoders(offered, "Windows", vendors, false),
            (std::vector<std::string>{"h264_nvenc", "h264_qsv", "h264_amf"}));
  EXPECT_TRUE(verified_hardware_encoders(offered, "Darwin", vendors, false).empty());
  install_ffmpeg();
  EXPECT_EQ(verified_hardware_encoders(offered, "Windows", vendors, true),
            std::vector<std::string>{"h264_nvenc"});
}

TEST(PlatformProfileRules, AdapterNamesAndErrorTextsMapToVendorsAndCategories) {
  // Product lines such as Quadro and Radeon identify the vendor without its name, and surrounding
  // blanks do not matter. An adapter that matches nobody gives no value instead of a guess.
  const std::vector<std::pair<std::string, std::optional<std::string>>> adapters = {
      {"NVIDIA GeForce RTX 4070", "nvidia"},
      {"  Quadro P2000 ", "nvidia"},
      {"Advanced Micro Devices, Inc.", "amd"},
      {"Radeon RX 7600", "amd"},
      {"Intel(R) UHD Graphics 770", "intel"},
      {"Intel Arc A770", "intel"},
      {"Microsoft Basic Display Adapter", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, vendor] : adapters) {
    EXPECT_EQ(gpu_vendor_of_adapter(name), vendor) << name;
  }
  // Matching ignores case, as the first row shows, and a text that fits no known phrase ends as
  // process_failed, so each failure has a category.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"Connection Timed Out", "timeout"},
      {"Unknown encoder 'h264_amf'", "unsupported"},
      {"Encoder not found", "unsupported"},
      {"No capable devices found", "device_unavailable"},
      {"Cannot load nvcuda.dll", "device_unavailable"},
      {"Error initializing QSV session", "device_unavailable"},
      {"Conversion failed!", "process_failed"},
  };
  for (const auto& [text, category] : errors) {
    EXPECT_EQ(probe_failure_category(text), category) << text;
  }
}

TEST_F(PlatformProfileTest, NvidiaSmiOutputAddsAnAdapterVendor) {
  struct Case {
    std::string script;
    bool nvidia;
  };
  // The output has to name the card and the tool has to succeed: a failing exit status gives no
  // GPU, and neither does a success that prints nothing.
  const std::vector<Case> cases = {
      {"#!/bin/sh\necho 'NVIDIA GeForce RTX 3060'\n", true},
      {"#!/bin/sh\necho 'AdapterCompatibility=NVIDIA'\n", true},
      {"#!/bin/sh\necho 'NVIDIA-SMI has failed' >&2\nexit 9\n", false},
      {"#!/bin/sh\nexit 0\n", false},
  };
  const auto adapters = platform::graphics_adapter_descriptions();
  const bool nvidia_card_present =
      std::find(adapters.begin(), adapters.end(), "NVIDIA Corporation") != adapters.end();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    install_tool("nvidia-smi", c.script);
    EXPECT_EQ(nvidia_gpu_available(), c.nvidia);
    // A real NVIDIA card of the test machine is found without nvidia-smi.
    if (!nvidia_card_present) {
      // Forced because the script changes with every row, and an answer kept from the row before
      // would hide that.
      EXPECT_EQ(windows_gpu_vendors("Linux", /*force=*/true).count("nvidia") > 0, c.nvidia);
    }
  }
  EXPECT_TRUE(windows_gpu_vendors("Darwin").empty());
  fs::remove(bin_ / "nvidia-smi");
  EXPECT_FALSE(nvidia_gpu_available());
}

TEST_F(PlatformProfileTest, CommandOutputIsEmptyOnEveryFailure) {
  // One program covers both outcomes: "ok" prints a padded answer that must come back trimmed, and
  // anything else exits with 1. A program that cannot be found and an empty command line must also
  // end as an empty string, not as an exception.
  install_tool("tool", "#!/bin/sh\nif [ \"$1\" = ok ]; then echo '  answer  '; else exit 1; fi\n");
  EXPECT_EQ(command_output({"tool", "ok"}), "answer");
  EXPECT_EQ(command_output({"tool", "fail"}), "");
  EXPECT_EQ(command_output({"vosketra-missing-tool"}), "");
  EXPECT_EQ(command_output({}), "");
}

// The machine running the tests: without FFmpeg on PATH it gets the CPU profile and the
// tier of its own memory, unless it has too little memory for the product at all.
TEST_F(PlatformProfileTest, ThisMachineGetsTheCpuProfileAndItsMemoryTier) {
  const auto record = detect_hardware();
  EXPECT_EQ(record.system, platform::operating_system_name());
  EXPECT_FALSE(record.chip.empty());
  EXPECT_EQ(record.memory_bytes, platform::total_memory_bytes());
  // Zero means that the memory could not be read, which is accepted, so it is kept out of this
  // branch and falls to the compatibility tier below.
  if (record.memory_gb > 0.0 && record.memory_gb < 7.5) {
    EXPECT_EQ(record.unsupported_reason, "Windows版至少需要8GB内存");
    return;
  }
  ASSERT_TRUE(record.supported) << record.unsupported_reason.value_or("");
  EXPECT_EQ(record.profile, "windows_cpu");
  const std::string tier = record.memory_gb < 15.0   ? "compatibility"
                           : record.memory_gb < 23.0 ? "mainstream"
                                                     : "performance";
  EXPECT_EQ(record.market_tier, tier);
}

// Without a rendering argument the key is left out altogether rather than set to null, so the
// tests can check that resolving creates the section.
Json config_with(Json transcription, Json automation, std::optional<Json> rendering) {
  Json config = {{"transcription", std::move(transcription)},
                 {"automation", std::move(automation)}};
  if (rendering) {
    config["rendering"] = std::move(*rendering);
  }
  return config;
}

TEST_F(PlatformProfileTest, ResolveFillsOnlyTheAutoValues) {
  // This record recommends large-v3-turbo on cuda with float16, two workers and h264_nvenc; these
  // are the values expected wherever a case below leaves a setting to be filled in.
  const auto record = windows_record(32 * kGib, {"h264_nvenc"}, {"nvidia"});
  struct Case {
    std::string name;
    Json config;
    Json transcription;
    Json automation;
    Json rendering;
  };
  const Json turbo_cuda = {{"engine", "faster-whisper"},
                           {"model", "large-v3-turbo"},
                           {"device", "cuda"},
                           {"compute_type", "float16"}};
  // A value counts as auto when it is missing, empty or the word "auto" in any case and with
  // blanks around it. An explicit one stays, also inside local_fallback, where only the missing
  // keys are added. With the cloud engine even the model "auto" is left alone and just the
  // fallback is filled. The encoder_preference_auto mark appears only where the encoder was filled
  // in, so a chosen h264_qsv carries none.
  const std::vector<Case> cases = {
      {"all auto",
       config_with({{"engine", " AUTO "}, {"model", "auto"}, {"device", ""}}, Json::object(),
                   std::nullopt),
       {{"engine", "faster-whisper"},
        {"model", "large-v3-turbo"},
        {"device", "cuda"},
        {"compute_type", "float16"},
        {"local_fallback", turbo_cuda}},
       {{"processing_workers", 2}},
       {{"encoder_preference", "h264_nvenc"}, {"encoder_preference_auto", true}}},
      {"explicit values stay",
       config_with(
           {{"engine", "auto"}, {"model", "small"}, {"local_fallback", {{"model", "base"}}}},
           {{"processing_workers", 3}}, Json{{"encoder_preference", "h264_qsv"}}),
       {{"engine", "faster-whisper"},
        {"model", "small"},
        {"local_fallback",
         {{"model", "base"},
          {"engine", "faster-whisper"},
          {"device", "cuda"},
          {"compute_type", "float16"}}},
        {"device", "cuda"},
        {"compute_type", "float16"}},
       {{"processing_workers", 3}},
       {{"encoder_preference", "h264_qsv"}}},
      {"cloud engine keeps its settings",
       config_with(
           {{"engine", "cloud-auto"}, {"model", "auto"}, {"local_fallback", Json::object()}},
           {{"processing_workers", "Auto"}}, Json{{"encoder_preference", "AUTO"}}),
       {{"engine", "cloud-auto"}, {"model", "auto"}, {"local_fallback", turbo_cuda}},
       {{"processing_workers", 2}},
       {{"encoder_preference", "h264_nvenc"}, {"encoder_preference_auto", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json before = c.config;
    const Json resolved = resolve_runtime_config(c.config, record);
    EXPECT_EQ(c.config, before) << "the input must not change";
    EXPECT_EQ(resolved["transcription"], c.transcription);
    EXPECT_EQ(resolved["automation"], c.automation);
    EXPECT_EQ(resolved["rendering"], c.rendering);
    const Json& hardware = resolved["runtime_hardware"];
    EXPECT_EQ(hardware["profile"], "windows_nvidia");
    EXPECT_EQ(hardware["market_tier"], "performance");
    EXPECT_EQ(hardware["memory_gb"], 32.0);
    EXPECT_EQ(hardware["verified_hardware_encoders"], Json::array({"h264_nvenc"}));
    EXPECT_TRUE(hardware["unsupported_reason"].is_null());
    EXPECT_EQ(hardware["recommendations"]["video_encoder"], "h264_nvenc");
  }
}

TEST_F(PlatformProfileTest, ResolveRefusesUnsupportedRecords) {
  const Json config = config_with(Json::object(), Json::object(), std::nullopt);
  HardwareRecord refused = windows_record(4 * kGib);
  try {
    resolve_runtime_config(config, refused);
    FAIL() << "refusal expected";
  } catch (const UnsupportedPlatformError& error) {
    EXPECT_STREQ(error.what(), "Windows版至少需要8GB内存");
  }
  // The record is still marked unsupported, only without a reason. The refusal must depend on that
  // mark, not on the text, and then uses a general message.
  refused.unsupported_reason.reset();
  try {
    resolve_runtime_config(config, refused);
    FAIL() << "refusal expected";
  } catch (const PlatformProfileError& error) {
    EXPECT_STREQ(error.what(), "当前平台不受支持");
  }
}

TEST_F(PlatformProfileTest, LoadConfigReportsTheRefusalAsAConfigError) {
  const fs::path config_path = dir_ / "config.json";
  write_file(config_path, read_file(fs::path(VOSKETRA_BUILD_DIR) / "config.default.json"));

  // load_config detects the hardware itself, so the override is the way to hand it a chosen
  // record. The refusal has to arrive as a ConfigError with its text unchanged.
  override_detected_hardware(windows_record(4 * kGib));
  try {
    config::load_config(config_path);
    FAIL() << "refusal expected";
  } catch (const config::ConfigError& error) {
    EXPECT_STREQ(error.what(), "Windows版至少需要8GB内存");
  }

  // The same file loads once the record has 8 GiB, above the limit of 7.5. The expected values are
  // those of the lowest tier without a GPU.
  override_detected_hardware(windows_record(8 * kGib));
  const Json loaded = config::load_config(config_path);
  EXPECT_EQ(loaded["runtime_hardware"]["market_tier"], "compatibility");
  EXPECT_EQ(loaded["rendering"]["encoder_preference"], "libx264");
  EXPECT_EQ(loaded["transcription"]["local_fallback"]["model"], "medium");
}

}  // namespace
}  // namespace vosketra::platform_profile
