// Encoder choice, the attempt list, failure categories, the fallback event and the cut
// command; a real fallback from a hardware encoder that FFmpeg cannot open to libx264.
#include "clips/cutter_encoding.hpp"

#include <gtest/gtest.h>

#include "base/time_text.hpp"
#include "fakes/fake_live_site.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::cutter {
namespace {

namespace fs = std::filesystem;
namespace pp = platform_profile;
using testing::CapturedLog;
using testing::TempDir;

// Encoder failures are remembered for the whole process, and a remembered one shortens the list
// that encoder_attempts returns. GoogleTest builds a new fixture for each test, so the reset in
// the constructor gives each test a clean start, and the one in the destructor keeps its marks
// from reaching later tests.
class CutterEncodingTest : public ::testing::Test {
 protected:
  CutterEncodingTest() { pp::reset_encoder_capability_cache(); }
  ~CutterEncodingTest() override { pp::reset_encoder_capability_cache(); }
};

// Returns the message of the CutterError so that a test can compare the full text. If nothing is
// thrown, the placeholder makes that comparison fail. An exception of another type is not caught
// and fails the test by itself.
template <class Function>
std::string error_of(Function&& function) {
  try {
    function();
  } catch (const CutterError& error) {
    return error.what();
  }
  return "(no CutterError)";
}

// The order shows where a text fits two categories. A timeout wins over an encoder name, as in
// "[h264_nvenc] 超时", and a named device problem wins over the word "unsupported". Letter case does
// not matter, and "not found" alone does not decide: a device gives device_unavailable, an encoder
// gives unsupported. Text without a known sign, the empty one included, is process_failed.
TEST_F(CutterEncodingTest, FailureCategoriesInTheCuttersOwnOrder) {
  struct Case {
    std::string error;
    std::string category;
  } cases[] = {
      {"生成clip_001失败，返回码1：[h264_nvenc @ 0x1] Cannot load libcuda.so.1",
       "device_unavailable"},
      {"生成clip_001超时", "timeout"},
      {"[h264_nvenc] 超时", "timeout"},
      {"Operation Timed Out", "timeout"},
      {"Unknown encoder 'h264_foo'", "unsupported"},
      // A quick-sync error that says "unsupported" is still a device problem here.
      {"[h264_qsv @ 0x1] Error initializing an internal MFX session: unsupported (-3)",
       "device_unavailable"},
      {"No NVENC capable devices found", "device_unavailable"},
      {"Device not found", "device_unavailable"},
      {"Encoder not found", "unsupported"},
      {"Conversion failed!", "process_failed"},
      {"", "process_failed"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(encoder_failure_category(item.error), item.category) << item.error;
  }
  // The hardware probe keeps its own order.
  EXPECT_EQ(pp::probe_failure_category(cases[5].error), "unsupported");
}

TEST_F(CutterEncodingTest, FallbackEventIdHidesThePath) {
  // The id is 24 hexadecimal digits and depends only on the four arguments, so the same event
  // always gets the same id. The fixed values would reveal a change in how the arguments are
  // combined.
  EXPECT_EQ(fallback_event_id("/media/场次/segment_0001.mkv", "h264_nvenc", "libx264",
                              "2026-12-14T13:54:33+00:00"),
            "bbb482ac13d1bcb7ecc961af");
  EXPECT_EQ(fallback_event_id("", "", "libx264", ""), "ad1669b43b4a74ddb1383d58");

  Json record = Json::object();
  // Without a fallback the five keys are still written, as null. Comparing the dumped text also
  // fixes their order.
  set_fallback_fields(record, std::nullopt);
  EXPECT_EQ(record.dump(), R"({"encoder_fallback_from":null,"encoder_fallback_to":null,)"
                           R"("encoder_fallback_reason":null,"encoder_fallback_at_utc":null,)"
                           R"("encoder_fallback_event_id":null})");
}

// libx264 is added as a second attempt only when fallback is allowed and the list offers it, and
// it is not added twice when it was asked for itself. The name is trimmed and lowercased first, so
// " H264_QSV " gives h264_qsv.
TEST_F(CutterEncodingTest, AttemptListFollowsFallbackAndEarlierFailures) {
  const pp::NameSet all = {"h264_amf", "h264_nvenc", "h264_qsv", "libx264"};
  const pp::NameSet hardware_only = {"h264_nvenc", "h264_qsv"};
  using List = std::vector<std::string>;
  EXPECT_EQ(encoder_attempts("h264_nvenc", all, Fallback::allowed),
            (List{"h264_nvenc", "libx264"}));
  EXPECT_EQ(encoder_attempts(" H264_QSV ", all, Fallback::allowed), (List{"h264_qsv", "libx264"}));
  EXPECT_EQ(encoder_attempts("h264_amf", all, Fallback::forbidden), (List{"h264_amf"}));
  EXPECT_EQ(encoder_attempts("libx264", all, Fallback::allowed), (List{"libx264"}));
  EXPECT_EQ(encoder_attempts("h264_nvenc", hardware_only, Fallback::allowed), (List{"h264_nvenc"}));

  // From here on h264_nvenc counts as failed, up to and including the last call of this test. It
  // is skipped only where libx264 can take its place: with fallback forbidden, or libx264 not
  // offered, it stays as the single attempt, because the list would otherwise be empty. Other
  // hardware encoders are not affected by the mark.
  pp::mark_hardware_encoder_failed("h264_nvenc", std::nullopt, "device_unavailable");
  EXPECT_EQ(encoder_attempts("h264_nvenc", all, Fallback::allowed), (List{"libx264"}));
  EXPECT_EQ(encoder_attempts("h264_nvenc", all, Fallback::forbidden), (List{"h264_nvenc"}));
  EXPECT_EQ(encoder_attempts("h264_nvenc", hardware_only, Fallback::allowed), (List{"h264_nvenc"}));
  EXPECT_EQ(encoder_attempts("h264_qsv", all, Fallback::allowed), (List{"h264_qsv", "libx264"}));
  // Without a list of its own it asks FFmpeg, which offers libx264 here.
  EXPECT_EQ(encoder_attempts("h264_nvenc"), (List{"libx264"}));
}

TEST_F(CutterEncodingTest, RequestIsAutomaticOnlyForAutoWithAnAutomaticPreference) {
  struct Case {
    std::string encoder_name;
    Json rendering;
    std::string asked;
    bool automatic;
  } cases[] = {
      {"auto", Json::object(), "auto", true},
      {"auto", {{"encoder_preference", " AUTO "}}, "auto", true},
      // Filled in by the hardware profile: the choice is made again, not taken from it.
      {"auto",
       {{"encoder_preference", "h264_qsv"}, {"encoder_preference_auto", true}},
       "auto",
       true},
      // Set by the user: used as named, alone.
      {"auto",
       {{"encoder_preference", "h264_amf"}, {"encoder_preference_auto", false}},
       "h264_amf",
       false},
      {"auto", {{"encoder_preference", "h264_amf"}}, "h264_amf", false},
      {"libx264", {{"encoder_preference", "auto"}}, "libx264", false},
      {" Auto ",
       {{"encoder_preference", "h264_qsv"}, {"encoder_preference_auto", true}},
       "auto",
       true},
      {" Auto ", {{"encoder_preference", "h264_qsv"}}, " Auto ", false},
  };
  // The request is resolved from two inputs, the encoder name of the job and the rendering
  // settings; asked is the name that reaches the chooser after both were weighed.
  for (const auto& item : cases) {
    std::string asked;
    const auto request = resolve_encoder_request(
        item.encoder_name,
        clip_settings::RenderSettings::from_config({{"rendering", item.rendering}}),
        [&](std::string_view requested) {
          // Stands in for the real chooser, so no FFmpeg is needed. The name is copied into a
          // string because a view need not stay valid after the call.
          asked = requested;
          return std::string("chosen");
        });
    EXPECT_EQ(asked, item.asked) << item.rendering.dump();
    EXPECT_EQ(request.automatic, item.automatic) << item.rendering.dump();
    EXPECT_EQ(request.chosen, "chosen");
  }
}

TEST_F(CutterEncodingTest, ChoiceTakesOfferedNamesAndVerifiedHardware) {
  // The name is trimmed and lowercased before it is compared with what FFmpeg offers.
  EXPECT_EQ(choose_video_encoder(" LIBX264 "), "libx264");
  EXPECT_EQ(error_of([] { choose_video_encoder("h264_amf"); }), "FFmpeg不支持指定编码器：h264_amf");
  // A named hardware encoder is taken without any check, even where it cannot work.
  EXPECT_EQ(choose_video_encoder("h264_nvenc"), "h264_nvenc");

  // The host is passed in, so the result does not depend on the system and graphics card of the
  // machine running the test. With the probe skipped, the choice rests on the host and FFmpeg's
  // encoder list alone: the same nvidia card gives h264_nvenc on Windows and libx264 on Darwin.
  const EncoderHost nvidia_windows{"Windows", pp::NameSet{"nvidia"}};
  EXPECT_EQ(choose_video_encoder("auto", HardwareProbe::skip, nvidia_windows), "h264_nvenc");
  EXPECT_EQ(choose_video_encoder("auto", HardwareProbe::skip,
                                 EncoderHost{"Windows", pp::NameSet{"intel"}}),
            "h264_qsv");
  EXPECT_EQ(choose_video_encoder("auto", HardwareProbe::skip,
                                 EncoderHost{"Darwin", pp::NameSet{"nvidia"}}),
            "libx264");
  EXPECT_EQ(
      choose_video_encoder("auto", HardwareProbe::skip, EncoderHost{"Windows", pp::NameSet{}}),
      "libx264");
  // With the probe the test encode really runs, and Debian's FFmpeg cannot open NVENC here.
  EXPECT_EQ(choose_video_encoder("auto", HardwareProbe::probe, nvidia_windows), "libx264");
}

TEST_F(CutterEncodingTest, ChoiceFailsWithoutAnyH264Encoder) {
  TempDir empty;
  // With only an empty folder on PATH, FFmpeg cannot be started and no encoder is offered. The
  // automatic choice and the named one then fail with different messages, the second naming the
  // encoder.
  testing::ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(error_of([] { choose_video_encoder("auto"); }), "FFmpeg中没有可用的H.264编码器");
  EXPECT_EQ(error_of([] { choose_video_encoder("libx264"); }), "FFmpeg不支持指定编码器：libx264");
  EXPECT_TRUE(available_encoders().empty());
}

TEST_F(CutterEncodingTest, CutCommandFilterAndTimeout) {
  const Json config = Json::parse(
      R"({"output": {"width": 96, "height": 160, "fps": 10},
          "cutting": {"audio_fade_out_seconds": 1.5}})");
  // Times are written with three decimals, so 12.3456 becomes 12.346. The fade is limited by the
  // padding: 1.5 s are configured but only 0.8 s of padding exist, so it lasts 0.8 s and starts at
  // 90 - 0.8 = 89.2. The clip without padding gets no fade and uses anull instead.
  const Json padded = {{"start", 12.3456}, {"duration", 90.0}, {"tail_padding_seconds", 0.8}};
  const Json unpadded = {{"start", 0}, {"duration", 61.25}};
  // Scales the picture down or up until it fits the frame, then centres it on black bars, so the
  // aspect ratio is kept.
  const std::string filter =
      "scale=96:160:force_original_aspect_ratio=decrease:flags=lanczos,"
      "pad=96:160:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,format=yuv420p";
  EXPECT_EQ(video_filter(96, 160), filter);

  using List = std::vector<std::string>;
  const List head = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  // The output path has to come last, because FFmpeg applies the options before a file name to
  // that file.
  const List tail = {"-movflags", "+faststart", "-avoid_negative_ts", "make_zero", "/out/c.mp4"};
  // Joins the shared start and end with the part that a case spells out, so each row shows only
  // what depends on the clip, the encoder and the audio.
  auto join = [](std::initializer_list<List> lists) {
    List all;
    for (const auto& list : lists) {
      all.insert(all.end(), list.begin(), list.end());
    }
    return all;
  };
  // libx264 is controlled by quality (-crf), the hardware encoders by bitrate, and AMF takes
  // -quality where the others take -preset. The 18 and 8000k differ from the RenderSettings
  // defaults of 16 and 12000k, so this command does not take them from there. Without audio the
  // audio mapping disappears and -an is given.
  struct Case {
    Json clip;
    std::string encoder;
    bool has_audio;
    List command;
  } cases[] = {
      {padded, "libx264", true,
       join({head,
             {"-ss",        "12.346",
              "-i",         "/in/s.mkv",
              "-t",         "90.000",
              "-map",       "0:v:0",
              "-map",       "0:a:0?",
              "-vf",        filter,
              "-r",         "10",
              "-c:v",       "libx264",
              "-preset",    "medium",
              "-crf",       "18",
              "-profile:v", "high",
              "-tag:v",     "avc1",
              "-af",        "afade=t=out:st=89.200:d=0.800",
              "-c:a",       "aac",
              "-b:a",       "192k",
              "-ar",        "48000"},
             tail})},
      {unpadded, "h264_nvenc", true,
       join({head,
             {"-ss",      "0.000",  "-i",       "/in/s.mkv",  "-t",         "61.250",
              "-map",     "0:v:0",  "-map",     "0:a:0?",     "-vf",        filter,
              "-r",       "10",     "-c:v",     "h264_nvenc", "-b:v",       "8000k",
              "-maxrate", "10000k", "-bufsize", "16000k",     "-profile:v", "high",
              "-preset",  "p5",     "-tag:v",   "avc1",       "-af",        "anull",
              "-c:a",     "aac",    "-b:a",     "192k",       "-ar",        "48000"},
             tail})},
      {unpadded, "h264_qsv", false,
       join({head,
             {"-ss",   "0.000",   "-i",       "/in/s.mkv", "-t",       "61.250", "-map",
              "0:v:0", "-vf",     filter,     "-r",        "10",       "-c:v",   "h264_qsv",
              "-b:v",  "8000k",   "-maxrate", "10000k",    "-bufsize", "16000k", "-profile:v",
              "high",  "-preset", "medium",   "-tag:v",    "avc1",     "-an"},
             tail})},
      {unpadded, "h264_amf", false,
       join({head,
             {"-ss",   "0.000",    "-i",       "/in/s.mkv", "-t",       "61.250", "-map",
              "0:v:0", "-vf",      filter,     "-r",        "10",       "-c:v",   "h264_amf",
              "-b:v",  "8000k",    "-maxrate", "10000k",    "-bufsize", "16000k", "-profile:v",
              "high",  "-quality", "quality",  "-tag:v",    "avc1",     "-an"},
             tail})},
  };
  for (const auto& item : cases) {
    // Whole lists are compared, so the order counts too: -ss stands before -i, which makes FFmpeg
    // seek in the input instead of decoding everything up to the start.
    EXPECT_EQ(build_ffmpeg_command("/in/s.mkv", "/out/c.mp4", item.clip,
                                   clip_settings::ClipSettings::from_config(config), item.encoder,
                                   item.has_audio),
              item.command)
        << item.encoder;
  }

  // Eight seconds per second of clip, with the fraction dropped and at least 180: 90 * 8 = 720,
  // 61.9 * 8 = 495.2 gives 495, and 22.4 * 8 = 179.2 is raised to 180.
  EXPECT_EQ(cut_timeout(90.0), std::chrono::seconds(720));
  EXPECT_EQ(cut_timeout(22.4), std::chrono::seconds(180));
  EXPECT_EQ(cut_timeout(61.9), std::chrono::seconds(495));
}

// Real FFmpeg on a generated source of 61 s: NVENC cannot be opened on this machine, so an
// automatic job falls back once, and the next job of the process goes to libx264 directly.
class CutterEncodingRunTest : public CutterEncodingTest {
 protected:
  // The source is generated once and shared by the tests of this suite. Its 61 s cover the clip
  // that job() cuts, which runs from 0.5 s to 60.5 s.
  static void SetUpTestSuite() {
    media_ = new TempDir();
    testing::write_fake_media_file(
        testing::FakeMediaSpec{.width = 96, .height = 160, .fps = 10, .seconds = 61.0},
        media_->path() / "segment_0001.mkv");
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  // Fills in a complete job for one cut of the shared source. The same job serves every attempt,
  // because the encoder name is left open until build_command is called.
  EncodeJob job(const fs::path& output, const logging::Logger& logger) const {
    const fs::path source = media_->path() / "segment_0001.mkv";
    const Json clip = {{"start", 0.5}, {"duration", 60.0}};
    EncodeJob encode;
    encode.input_path = source;
    encode.temporary_output = output;
    // Source, output and clip are copied into the lambda, but config_ is reached through this, so
    // the job must not outlive the fixture.
    encode.build_command = [source, output, clip, this](const std::string& encoder) {
      return build_ffmpeg_command(source, output, clip,
                                  clip_settings::ClipSettings::from_config(config_), encoder, true);
    };
    encode.description = "生成clip_001";
    encode.timeout = cut_timeout(60.0);
    // Makes a failed command throw a CutterError, the type error_of catches.
    encode.raise = &media_probe::raise_as<CutterError>;
    encode.logger = logger;
    return encode;
  }

  static TempDir* media_;
  Json config_ = Json::parse(R"({"output": {"width": 96, "height": 160, "fps": 10}})");
  TempDir out_;
};

// The declaration inside the class does not define the static member, so it needs this definition
// to link.
TempDir* CutterEncodingRunTest::media_ = nullptr;

clip_settings::OutputSettings output_of(const Json& config) {
  return clip_settings::OutputSettings::from_config(config);
}

TEST_F(CutterEncodingRunTest, HardwareFailureFallsBackOnceAndIsRemembered) {
  auto [logger, sink] = CapturedLog::make();
  const fs::path output = out_ / "clip_001.tmp.mp4";
  // The event stores whole seconds, so its time can lie slightly before the real start. The second
  // taken off here, and the cast in the comparison below, keep that rounding from failing the
  // test.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);

  // Called without a list, so FFmpeg is asked what it offers. It lists NVENC even though it cannot
  // open it here, and that is what makes the first attempt fail for real.
  const auto attempts = encoder_attempts("h264_nvenc");
  ASSERT_EQ(attempts, (std::vector<std::string>{"h264_nvenc", "libx264"}));
  const EncodeResult first = run_encoder_attempts(attempts, Fallback::allowed, job(output, logger));
  EXPECT_EQ(first.encoder, "libx264");
  ASSERT_TRUE(first.fallback.has_value());
  EXPECT_EQ(first.fallback->from, "h264_nvenc");
  EXPECT_EQ(first.fallback->to, "libx264");
  EXPECT_EQ(first.fallback->reason, "device_unavailable");
  const auto at = time_text::parse_iso(first.fallback->at_utc);
  ASSERT_TRUE(at.has_value());
  EXPECT_GE(*at, std::chrono::time_point_cast<std::chrono::seconds>(before));
  EXPECT_TRUE(first.fallback->at_utc.ends_with("+00:00"));
  // The id depends on the time of the event, so the expected one is computed from the recorded
  // time instead of being written out.
  EXPECT_EQ(first.fallback->event_id,
            fallback_event_id((media_->path() / "segment_0001.mkv").string(), "h264_nvenc",
                              "libx264", first.fallback->at_utc));
  // This stored category is what makes the second encoder_attempts call below leave NVENC out.
  EXPECT_EQ(pp::hardware_encoder_failure_category("h264_nvenc"), "device_unavailable");
  ASSERT_FALSE(sink->records().empty());
  EXPECT_EQ(sink->records().front().first, spdlog::level::warn);
  EXPECT_EQ(sink->records().front().second,
            "硬件编码器h264_nvenc失败（类别=device_unavailable），本次任务改用libx264；"
            "后续任务将跳过该编码器");
  // Shows that the fallback left a usable file and not only a result without an error: codec,
  // frame size and duration are checked on the output itself.
  const MediaInfo cut = validate_output(output, 60.0, output_of(config_));
  EXPECT_EQ(cut.video.codec, "h264");
  EXPECT_EQ(cut.audio->sample_rate, 48000);

  // The next job of this process skips NVENC and records no event.
  const auto second_attempts = encoder_attempts("h264_nvenc");
  ASSERT_EQ(second_attempts, (std::vector<std::string>{"libx264"}));
  // The same output path is written again; -y in the command lets FFmpeg overwrite it without
  // asking.
  const EncodeResult second =
      run_encoder_attempts(second_attempts, Fallback::allowed, job(output, logger));
  EXPECT_EQ(second.encoder, "libx264");
  EXPECT_FALSE(second.fallback.has_value());
}

TEST_F(CutterEncodingRunTest, FailureWithoutAllowedFallbackFailsTheJob) {
  auto [logger, sink] = CapturedLog::make();
  const fs::path output = out_ / "clip_001.tmp.mp4";
  // The list holds one encoder only, so its failure ends the job, and FFmpeg's own text comes
  // through in the error after the job's description.
  const auto attempts = encoder_attempts("h264_nvenc", std::nullopt, Fallback::forbidden);
  ASSERT_EQ(attempts, (std::vector<std::string>{"h264_nvenc"}));
  const std::string error =
      error_of([&] { run_encoder_attempts(attempts, Fallback::forbidden, job(output, logger)); });
  EXPECT_TRUE(error.starts_with("生成clip_001失败，返回码")) << error;
  EXPECT_NE(error.find("Cannot load"), std::string::npos) << error;
  // Without a fallback nothing is remembered and nothing is logged, so a later automatic job of
  // this process would still try NVENC first.
  EXPECT_FALSE(pp::hardware_encoder_failure_category("h264_nvenc").has_value());
  EXPECT_TRUE(sink->records().empty());
}

TEST_F(CutterEncodingRunTest, OutputCheckRefusesWrongCodecSizeAndDuration) {
  const fs::path cut = out_ / "cut.mp4";
  testing::write_fake_media_file(
      testing::FakeMediaSpec{.width = 96, .height = 160, .fps = 10, .seconds = 3.0}, cut);
  const Json other_size = Json::parse(R"({"output": {"width": 160, "height": 96, "fps": 10}})");
  // The file lasts 3.0 s. A difference of 0.9 s is accepted and one of 1.2 s is refused, so the
  // tolerance lies between the two.
  EXPECT_EQ(validate_output(cut, 3.9, output_of(config_)).duration_seconds, 3.0);
  EXPECT_EQ(error_of([&] { validate_output(cut, 4.2, output_of(config_)); }),
            "成品时长偏差过大：实际3.000秒，预期4.200秒");
  // Width and height are swapped in this configuration while the expected duration is exact, so
  // only the size can be refused.
  EXPECT_EQ(error_of([&] { validate_output(cut, 3.0, output_of(other_size)); }),
            "成品分辨率错误：96x160");

  const fs::path mpeg4 = out_ / "mpeg4.mp4";
  // Size and duration match what is expected, so the codec is the only thing left to refuse. The
  // file is made by FFmpeg directly because build_ffmpeg_command is for H.264 encoders.
  media_probe::run_captured_command<CutterError>(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "testsrc2=size=96x160:rate=10", "-t", "1", "-c:v", "mpeg4", mpeg4.string()},
      "生成测试素材", std::chrono::seconds(60));
  EXPECT_EQ(error_of([&] { validate_output(mpeg4, 1.0, output_of(config_)); }),
            "成品视频编码不是H.264：mpeg4");
}

}  // namespace
}  // namespace vosketra::cutter
