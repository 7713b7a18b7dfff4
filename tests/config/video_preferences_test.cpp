/*
 * Exercises how video preferences are read, checked and written: the processing mode, the subtitle
 * font and size, and the mode pinned to a session. Loosely typed Json goes through normalising
 * calls, which either fall back to a default or throw VideoPreferenceError with an exact message,
 * and from there into the view, apply and portable calls. The font tests share FontsTest, whose
 * temporary folders replace the global font folders, so a font must be written there before a
 * lookup can find it. Default folders and session pinning are tested without that fixture.
 */
#include "config/video_preferences.hpp"

#include <gtest/gtest.h>

#include "config/utils.hpp"
#include "support/temp_dir.hpp"
#include "vosketra/build_info.hpp"
#include "vosketra/platform/fonts.hpp"

namespace vosketra::video_preferences {
namespace {

namespace fs = std::filesystem;

// Font folders under a temporary root, so what the machine has installed never matters.
class FontsTest : public ::testing::Test {
 protected:
  // Both folders are created before the override is set, so a test with nothing installed meets
  // empty folders, not missing ones.
  void SetUp() override {
    fs::create_directories(shipped_dir());
    fs::create_directories(installed_dir());
    set_font_folders_for_testing(FontFolders{{shipped_dir()}, {installed_dir()}});
  }
  // The override is global state set through a free function; left in place, it would send later
  // tests to the folders of a finished one.
  void TearDown() override { set_font_folders_for_testing(std::nullopt); }

  fs::path shipped_dir() const { return root_ / "program" / "fonts"; }
  fs::path installed_dir() const { return root_ / "installed"; }
  // The content is no real font, so lookups in these tests can only go by file name. The relative
  // path may contain subfolders, which are left to write_file to create.
  fs::path install(const fs::path& relative) {
    const fs::path file = installed_dir() / relative;
    testing::write_file(file, "font");
    return file;
  }
  fs::path ship() {
    const fs::path file = shipped_dir() / SHIPPED_SUBTITLE_FONT_FILE;
    testing::write_file(file, "font");
    return file;
  }

  // As a member, the directory exists before SetUp and is destroyed after TearDown, so the
  // override does not outlast the folders it names.
  testing::TempDir root_;
};

// Keeps the order of the list, so comparisons also check the order of the fonts. An entry marked
// unavailable fails the test, even if its id is expected.
Json font_ids(const Json& fonts) {
  Json ids = Json::array();
  for (const Json& font : fonts) {
    EXPECT_EQ(font["available"], true);
    ids.push_back(font["id"]);
  }
  return ids;
}

// Passes only when the exact message is thrown as VideoPreferenceError; another exception type is
// not caught here and fails the whole test. A missing throw is recorded without stopping, so the
// remaining rows of a table still run.
template <typename Call>
void expect_refusal(Call call, const char* message, const std::string& context) {
  try {
    call();
    ADD_FAILURE() << context << " should fail with " << message;
  } catch (const VideoPreferenceError& error) {
    EXPECT_STREQ(error.what(), message) << context;
  }
}

TEST(ProcessingMode, NormalisesOrFallsBack) {
  struct Case {
    Json input;
    std::string expected;
  } cases[] = {
      {" Quality ", "quality"}, {"FAST", "fast"}, {"turbo", "fast"},
      {nullptr, "fast"},        {5, "fast"},      {"", "fast"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(normalize_processing_mode(item.input), item.expected) << item.input.dump();
    // The same value wrapped in a configuration must give the same result, bad values included.
    EXPECT_EQ(processing_mode(Json{{"generation", {{"mode", item.input}}}}), item.expected);
  }
  // The second argument replaces the fallback: "turbo" now gives "quality" where the table above
  // gave "fast".
  EXPECT_EQ(normalize_processing_mode("turbo", "quality"), "quality");
  // A section that is not an object counts as having no mode, even when it is itself the name of a
  // valid one.
  EXPECT_EQ(processing_mode(Json{{"generation", "quality"}}), "fast");
  EXPECT_EQ(processing_mode(Json::object()), "fast");
  // mode_policy normalises its argument too. The top-n key exists for quality but not for fast, so
  // a reader must check for it first.
  EXPECT_EQ(mode_policy(" QUALITY ")["multimodal_fallback_top_n"], 3);
  EXPECT_FALSE(mode_policy("fast").contains("multimodal_fallback_top_n"));
  EXPECT_EQ(mode_policy("fast")["label"], "快速模式");
}

TEST(SubtitleFontSize, AcceptsWholeNumbersWithinRange) {
  struct Case {
    Json input;
    int expected;  // 0 when refused with `error`
    const char* error;
  } cases[] = {
      {96, 96, ""},
      {32, 32, ""},
      {"60", 60, ""},
      {" 60 ", 60, ""},
      {60.7, 60, ""},
      {96.9, 96, ""},
      {97, 0, "字幕字号必须在32到96之间"},
      {31, 0, "字幕字号必须在32到96之间"},
      {31.9, 0, "字幕字号必须在32到96之间"},
      {"-40", 0, "字幕字号必须在32到96之间"},
      {"99999999999999999999999", 0, "字幕字号必须在32到96之间"},
      {"60.5", 0, "字幕字号必须是整数"},
      {"abc", 0, "字幕字号必须是整数"},
      {"", 0, "字幕字号必须是整数"},
      {nullptr, 0, "字幕字号必须是整数"},
      {Json::array(), 0, "字幕字号必须是整数"},
  };
  for (const auto& item : cases) {
    // Zero can mark a refusal because accepted sizes start at 32.
    if (item.expected != 0) {
      EXPECT_EQ(normalize_subtitle_font_size(item.input), item.expected) << item.input.dump();
    } else {
      expect_refusal([&] { normalize_subtitle_font_size(item.input); }, item.error,
                     item.input.dump());
    }
  }
}

// Without a second argument only the table of known ids is consulted; FontCheck::installed also
// demands the file. Null and empty input mean "auto".
TEST_F(FontsTest, FontIdsAreNormalisedAndCheckedAgainstTheTable) {
  struct Case {
    Json input;
    std::string expected;
  } cases[] = {
      {"SimHei", "simhei"}, {" sImHeI ", "simhei"}, {nullptr, "auto"},
      {"", "auto"},         {"AUTO", "auto"},       {"fangsong", "fangsong"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(normalize_subtitle_font(item.input), item.expected) << item.input.dump();
  }
  expect_refusal([] { normalize_subtitle_font("arial"); }, "不支持的字幕字体", "arial");
  expect_refusal([] { normalize_subtitle_font("simhei", FontCheck::installed); },
                 "所选字幕字体未安装在这台电脑上", "simhei not installed");
  // "auto" names no particular file, so it passes the installed check even with empty folders.
  EXPECT_EQ(normalize_subtitle_font("auto", FontCheck::installed), "auto");
  install("SIMHEI.TTF");  // Windows names compare without regard to case
  // This id was refused a moment ago, so the check has to notice a file added between two calls.
  EXPECT_EQ(normalize_subtitle_font("SimHei", FontCheck::installed), "simhei");
}

TEST_F(FontsTest, AvailableFontsListWhatIsReallyPresent) {
  EXPECT_EQ(font_ids(available_subtitle_fonts()), Json{"auto"});
  ship();
  // The file lies two levels down, so the scan has to descend into subfolders. This one collection
  // accounts for two of the ids expected below, the UI bold face and the plain bold face.
  install("nested/deeper/msyhbd.ttc");
  install("Deng.ttf");
  EXPECT_EQ(
      font_ids(available_subtitle_fonts()),
      (Json{"auto", "vosket_sans", "microsoft_yahei_ui_bold", "dengxian", "microsoft_yahei_bold"}));
  EXPECT_EQ(available_subtitle_fonts()[1]["label"], "思源黑体（内置）");
}

// A file with the shipped name in an installed folder must not make the built-in font available.
TEST_F(FontsTest, ShippedFontIsNeverTakenFromInstalledFonts) {
  install(std::string(SHIPPED_SUBTITLE_FONT_FILE));
  EXPECT_EQ(font_ids(available_subtitle_fonts()), Json{"auto"});
}

TEST_F(FontsTest, ResolvesChosenFontAutoChainAndFallback) {
  const fs::path fallback = root_ / "fallback.ttf";
  const Json chosen_dengxian_bold{{"subtitle_font", "dengxian_bold"}};
  const Json automatic{{"subtitle_font", "auto"}};

  // Nothing installed: everything ends at the fallback file.
  for (const Json& rendering : {chosen_dengxian_bold, automatic, Json::object(),
                                Json{{"subtitle_font", "arial"}}, Json("not an object")}) {
    // The five renderings are a missing choice, "auto", no choice, an unknown id and a value that
    // is no object. Resolving does not throw for them, unlike normalize_subtitle_font with
    // "arial".
    const SubtitleFontSpec spec = resolve_subtitle_font_spec(rendering, fallback);
    EXPECT_EQ(spec.file, fallback) << rendering.dump();
    EXPECT_EQ(spec.face_index, 0);
    EXPECT_FALSE(spec.variation_weight);
  }

  // Without Dengb.ttf the auto chain goes on to the Microsoft YaHei UI bold face.
  const fs::path yahei_bold = install("msyhbd.ttc");
  const fs::path yahei = install("msyh.ttc");
  SubtitleFontSpec spec = resolve_subtitle_font_spec(automatic, fallback);
  EXPECT_EQ(spec.file, yahei_bold);
  // The file alone does not identify the font: a collection holds several faces, and the index
  // selects one.
  EXPECT_EQ(spec.face_index, 1);
  // A chosen font that is missing goes straight to the fallback, not through the chain.
  EXPECT_EQ(resolve_subtitle_font_path(chosen_dengxian_bold, fallback), fallback);
  spec = resolve_subtitle_font_spec(Json{{"subtitle_font", "microsoft_yahei"}}, fallback);
  EXPECT_EQ(spec.file, yahei);
  EXPECT_EQ(spec.face_index, 0);

  // The YaHei files are still present, so this shows that Dengb.ttf comes before them in the
  // automatic chain.
  const fs::path deng_bold = install("Dengb.ttf");
  EXPECT_EQ(resolve_subtitle_font_path(automatic, fallback), deng_bold);
  EXPECT_EQ(resolve_subtitle_font_path(chosen_dengxian_bold, fallback), deng_bold);

  const fs::path shipped = ship();
  spec = resolve_subtitle_font_spec(automatic, fallback);
  // The shipped font outranks Dengb.ttf, which is still installed. Its path comes back in
  // canonical form, so the expected path is converted as well; the two could differ if the
  // temporary root contained a link.
  EXPECT_EQ(spec.file, fs::weakly_canonical(shipped));
  EXPECT_EQ(spec.variation_weight, 700);
}

TEST_F(FontsTest, PreferencesViewReplacesInvalidValues) {
  const Json view = video_preferences(Json::parse(
      R"({"generation": {"mode": " Quality "},
          "rendering": {"subtitle_font": "arial", "subtitle_font_size": 200}})"));
  EXPECT_EQ(view["mode"], "quality");
  EXPECT_EQ(view["mode_policy"], mode_policy("quality"));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(view["modes"], (Json{mode_policy("fast"), mode_policy("quality")}));
  EXPECT_EQ(view["subtitle_font"], "auto");
  // A size out of range is replaced by the default: 200 becomes 58, not the maximum of 96.
  EXPECT_EQ(view["subtitle_font_size"], 58);
  EXPECT_EQ(view["subtitle_font_size_min"], 32);
  EXPECT_EQ(view["subtitle_font_size_max"], 96);
  EXPECT_EQ(font_ids(view["available_subtitle_fonts"]), Json{"auto"});

  const SubtitlePreferences preferences = subtitle_preferences(
      Json::parse(R"({"rendering": {"subtitle_font": "KaiTi", "subtitle_font_size": "64"}})"));
  // No such font file exists here, so reading preferences checks the id against the table but not
  // against the disk.
  EXPECT_EQ(preferences.font, "kaiti");
  EXPECT_EQ(preferences.font_size, 64);
}

// In the last case the mode is valid and only the rendering section is bad, so writing the mode
// before checking everything would show up as a changed config.
TEST_F(FontsTest, ApplyVideoPreferencesValidatesBeforeWriting) {
  const Json original = Json::parse(R"({"generation": {"mode": "fast", "other": 1}})");
  struct Case {
    Json config;
    Json mode;
    Json font;
    Json size;
    const char* error;
  } cases[] = {
      {original, "turbo", "auto", 58, "成片模式无效"},
      {original, "fast", "arial", 58, "不支持的字幕字体"},
      {original, "fast", "simhei", 58, "所选字幕字体未安装在这台电脑上"},
      {original, "fast", "auto", 97, "字幕字号必须在32到96之间"},
      {Json{{"generation", "fast"}}, "fast", "auto", 58, "成片模式配置无效"},
      {Json{{"rendering", Json::array()}}, "quality", "auto", 58, "字幕渲染配置无效"},
  };
  for (auto& item : cases) {
    const Json before = item.config;
    expect_refusal([&] { apply_video_preferences(item.config, item.mode, item.font, item.size); },
                   item.error, item.mode.dump() + item.font.dump() + item.size.dump());
    EXPECT_EQ(item.config, before) << item.error;
  }

  Json config = original;
  // FontCheck::known admits SimHei with no file present, which the default check refused above.
  // The normalised values are stored, so 60.7 is written as 60, and unrelated keys such as "other"
  // survive.
  const Json view = apply_video_preferences(config, " Quality ", "SimHei", 60.7, FontCheck::known);
  EXPECT_EQ(config, Json::parse(R"({"generation": {"mode": "quality", "other": 1},
      "rendering": {"subtitle_font": "simhei", "subtitle_font_size": 60}})"));
  EXPECT_EQ(view["mode"], "quality");
  EXPECT_EQ(view["subtitle_font"], "simhei");
  EXPECT_EQ(view["subtitle_font_size"], 60);

  // A null section counts as absent and is created, whereas a string or an array in its place is
  // refused.
  Json null_sections = Json::parse(R"({"generation": null, "rendering": null})");
  apply_video_preferences(null_sections, "fast", "auto", "40");
  EXPECT_EQ(null_sections["rendering"]["subtitle_font_size"], 40);
}

TEST_F(FontsTest, PortablePreferencesRoundTripAndPartialApply) {
  Json config = Json::parse(
      R"({"generation": {"mode": "fast"},
          "rendering": {"subtitle_font": "dengxian_bold", "subtitle_font_size": 70, "x": 1}})");
  EXPECT_EQ(portable_video_preferences(config),
            Json::parse(R"({"mode": "fast", "subtitle_font": "dengxian_bold",
                            "subtitle_font_size": 70})"));

  // Keys missing from the portable form leave their settings untouched.
  apply_portable_video_preferences(config, Json{{"mode", "quality"}});
  EXPECT_EQ(config, Json::parse(
                        R"({"generation": {"mode": "quality"},
          "rendering": {"subtitle_font": "dengxian_bold", "subtitle_font_size": 70, "x": 1}})"))
      << "only the mode changes, and a font not installed here stays";

  const Json before = config;
  // A payload that is not an object is ignored without an error.
  apply_portable_video_preferences(config, "quality");
  apply_portable_video_preferences(config, nullptr);
  EXPECT_EQ(config, before);
  expect_refusal(
      [&] {
        apply_portable_video_preferences(config, Json{{"subtitle_font", "x"}});
      },
      "不支持的字幕字体", "synced unknown font");
}

// A development build finds the shipped font where the source tree keeps it, as well as in
// the fonts folder beside the program; installed fonts are never a source for it.
TEST(DefaultFontFolders, ShippedFontBesideTheProgramAndInTheSourceTree) {
  const FontFolders folders = default_font_folders();
  // The vectors are compared in order, so the folder beside the program must come first.
  std::vector<fs::path> expected{utils::CORE_DIR() / "fonts"};
  if (!build_info::kPackaged) {
    expected.push_back(fs::path(VOSKETRA_SOURCE_DIR) / "desktop" / "src" / "assets" / "fonts");
  }
  EXPECT_EQ(folders.shipped, expected);
  EXPECT_EQ(folders.installed, platform::installed_font_dirs());
}

TEST(ConfigForSession, PinsTheModeChosenAtIntake) {
  testing::TempDir dir;
  const Json config = Json::parse(R"({"generation": {"mode": "fast", "keep": true}, "x": 1})");
  struct Case {
    const char* name;
    std::optional<std::string> intake_review;
    std::string expected;
  } cases[] = {
      {"quality chosen", R"({"processing_mode": " QUALITY "})", "quality"},
      {"fast chosen", R"({"processing_mode": "fast"})", "fast"},
      {"no file", std::nullopt, "fast"},
      {"invalid choice", R"({"processing_mode": "turbo"})", "fast"},
      {"broken file", R"({"processing_mode": )", "fast"},
      {"not an object", R"(["quality"])", "fast"},
  };
  int index = 0;
  for (const auto& item : cases) {
    const fs::path session = dir / ("session" + std::to_string(index++));
    fs::create_directories(session);
    if (item.intake_review) {
      testing::write_file(session / "intake_review.json", *item.intake_review);
    }
    const Json pinned = config_for_session(config, session);
    EXPECT_EQ(pinned["generation"]["mode"], item.expected) << item.name;
    EXPECT_EQ(pinned["generation"]["keep"], true) << item.name;
    EXPECT_EQ(pinned["x"], 1) << item.name;
  }
  EXPECT_EQ(config["generation"]["mode"], "fast") << "the configuration itself never changes";

  const fs::path session = dir / "quality";
  testing::write_file(session / "intake_review.json", R"({"processing_mode": "quality"})");
  // A section that is no object is replaced by a new one holding just the pinned mode.
  EXPECT_EQ(config_for_session(Json{{"generation", "bad"}}, session)["generation"],
            (Json{{"mode", "quality"}}));
  // The table above cannot tell the configured mode from the default, as both are "fast"; here the
  // configured "quality" has to survive a missing session folder.
  EXPECT_EQ(config_for_session(Json{{"generation", {{"mode", "quality"}}}},
                               dir / "missing")["generation"]["mode"],
            "quality");
}

}  // namespace
}  // namespace vosketra::video_preferences
