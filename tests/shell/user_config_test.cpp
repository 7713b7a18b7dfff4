/*
 * Exercises the creation of config.json from a template and its migration to the values the
 * desktop program needs, on real files in a temporary folder. Creation and migration are separate
 * steps: the first writes a cautious starting document, the second adds and forces the remaining
 * values. Failures are checked by the text of the SetupError, and mostly also by what is left on
 * disk. The later tests bring in a second writer to show that both steps respect the config write
 * lock, reading and writing only once they hold it.
 */
#include "desktop/shell/user_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/config_write_lock.hpp"
#include "desktop/shell/shell_error.hpp"
#include "support/eventually.hpp"
#include "support/open_descriptors.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::shell {
namespace {

namespace fs = std::filesystem;

class UserConfigTest : public ::testing::Test {
 protected:
  // The data folder is only named here. A test that writes config.json directly has to create the
  // folder first, while create_user_config makes its own folders.
  ConfigRoots roots() const {
    return {dir_.path() / "data", dir_.path() / "media", "https://cloud.example"};
  }
  fs::path config() const { return dir_.path() / "data" / "config.json"; }
  fs::path write_template(std::string_view text) {
    testing::write_file(dir_ / "config.default.json", text);
    return dir_ / "config.default.json";
  }
  ConfigDocument read_config() const { return ConfigDocument::parse(testing::read_file(config())); }
  // Returns "" when nothing is thrown. Only SetupError is caught, so another exception type
  // escapes and fails the test instead of passing for a user-facing text.
  std::string failure_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const SetupError& error) {
      return error.what();
    }
    return "";
  }

  testing::TempDir dir_;
};

TEST_F(UserConfigTest, CreationFromTheTemplateThenMigrationRewritesOnce) {
  // The template switches on everything that creation must switch off, so the false values below
  // cannot simply be copies. The unknown member zeta shows that foreign members and non-ASCII text
  // survive.
  const auto template_path = write_template(
      R"({"ui": {"open_browser_on_start": true}, "service": {"start_at_login": true},
          "transcription": {"cloud": {"fallback_to_local": true}}, "zeta": "值"})");
  create_user_config(config(), template_path, roots());
  EXPECT_EQ(testing::read_file(dir_ / "data" / "runtime" / "monitor.paused"), "first_launch");
  const auto created = read_config();
  EXPECT_EQ(created["commercial"]["setup_completed"], false);
  EXPECT_EQ(created["ui"]["open_browser_on_start"], false);
  EXPECT_EQ(created["service"]["start_at_login"], false);
  EXPECT_EQ(created["transcription"]["cloud"]["fallback_to_local"], false);
  // The app section comes from migration, not creation.
  EXPECT_FALSE(created.contains("app"));

  migrate_user_config(config(), roots());
  const std::string migrated_text = testing::read_file(config());
  const auto migrated = ConfigDocument::parse(migrated_text);
  EXPECT_EQ(migrated["app"]["name"], "Vosketra");
  EXPECT_EQ(migrated["app"]["version"], "1.1.1");
  // Absent from the template, so migration filled it in; the next test shows that a member already
  // present is kept, even as null.
  EXPECT_EQ(migrated["commercial"]["request_timeout_seconds"], 180);
  EXPECT_EQ(migrated["commercial"]["product_name"], "Vosketra");
  EXPECT_EQ(migrated["commercial"]["cloud_base_url"], "https://cloud.example");
  EXPECT_EQ(migrated["paths"]["recordings"], (dir_.path() / "media" / "Recordings").string());
  EXPECT_EQ(migrated["paths"]["imports"],
            (dir_.path() / "media" / "Recordings" / "待处理录播").string());
  EXPECT_EQ(migrated["correction"]["auto_learning"]["observation_file"],
            (dir_.path() / "data" / "config" / "correction_observations.json").string());
  for (const char* folder : {"logs", "runtime", "models", "config"}) {
    EXPECT_TRUE(fs::is_directory(dir_.path() / "data" / folder)) << folder;
  }
  // Written form: sorted keys, two-space indent, UTF-8 kept, no final line break.
  EXPECT_EQ(migrated_text, migrated.dump(2, ' ', false));
  EXPECT_NE(migrated_text.find("\"zeta\": \"值\""), std::string::npos);
  EXPECT_NE(migrated_text.back(), '\n');

  // Idempotent: the second migration finds identical bytes and leaves the file alone.
  const auto before = fs::last_write_time(config());
  // Moves the time an hour back so that a rewrite would show even on a file system with coarse
  // timestamps.
  fs::last_write_time(config(), before - std::chrono::hours(1));
  // Read back rather than computed, because the file system may round the time it was given.
  const auto aged = fs::last_write_time(config());
  migrate_user_config(config(), roots());
  EXPECT_EQ(fs::last_write_time(config()), aged);
  EXPECT_EQ(testing::read_file(config()), migrated_text);
}

TEST_F(UserConfigTest, MigrationForcesTheDesktopValuesAndKeepsWhatItMay) {
  fs::create_directories(dir_.path() / "data");
  // Mixes members that are overwritten (port, recordings), removed (desktop_port), corrected
  // (setup_completed) and left alone (custom, the null timeout).
  testing::write_file(config(), R"({
    "ui": {"desktop_port": 18766, "port": 19000},
    "commercial": {"setup_completed": "yes", "request_timeout_seconds": null},
    "paths": {"recordings": "/elsewhere/Recordings", "custom": "kept"},
    "transcription": {}
  })");
  migrate_user_config(config(), roots());
  const auto migrated = read_config();
  EXPECT_FALSE(migrated["ui"].contains("desktop_port"));
  EXPECT_EQ(migrated["ui"]["port"], 18765);
  EXPECT_EQ(migrated["ui"]["host"], "127.0.0.1");
  // Only the boolean true counts as completed; the string "yes" becomes false, and the second
  // migration below keeps a real true.
  EXPECT_EQ(migrated["commercial"]["setup_completed"], false);
  EXPECT_TRUE(migrated["commercial"]["request_timeout_seconds"].is_null());
  EXPECT_EQ(migrated["paths"]["recordings"], (dir_.path() / "media" / "Recordings").string());
  EXPECT_EQ(migrated["paths"]["custom"], "kept");
  EXPECT_EQ(migrated["transcription"], ConfigDocument::object());

  testing::write_file(config(), R"({"commercial": {"setup_completed": true}})");
  migrate_user_config(config(), roots());
  EXPECT_EQ(read_config()["commercial"]["setup_completed"], true);
}

// A backend left running by an earlier start may be reading config.json while the shell
// migrates it: the migrated file takes the old one's place whole, so a reader that opened
// the old file (here: a second link to it) reads the old document to its end.
TEST_F(UserConfigTest, MigrationReplacesTheFileWholeInsteadOfRewritingIt) {
  fs::create_directories(dir_.path() / "data");
  const std::string original = R"({"commercial": {"setup_completed": true}, "zeta": "值"})";
  testing::write_file(config(), original);
  const fs::path reader = dir_.path() / "data" / "open-by-a-reader.json";
  // A hard link names the same file as config.json, so it keeps showing the old bytes if the path
  // is given a new file, and would show the new ones if the file were rewritten in place.
  fs::create_hard_link(config(), reader);

  migrate_user_config(config(), roots());
  EXPECT_EQ(testing::read_file(reader), original);
  // The two names no longer lead to one file, which proves the replacement.
  EXPECT_FALSE(fs::equivalent(config(), reader));
  EXPECT_EQ(read_config()["commercial"]["setup_completed"], true);
  EXPECT_EQ(read_config()["app"]["name"], "Vosketra");
}

TEST_F(UserConfigTest, FailuresCarryTheUsersTexts) {
  fs::create_directories(dir_.path() / "data");
  struct Case {
    const char* text;
    const char* failure;
  };
  // One row for each place where migration expects an object, from the root down to
  // correction.auto_learning; the text names the dotted path of the member at fault.
  const Case cases[] = {
      {"[1]", "用户配置根节点必须是对象"},
      {R"({"ui": 1})", "ui 配置必须是对象"},
      {R"({"app": []})", "app 配置必须是对象"},
      {R"({"commercial": "x"})", "commercial 配置必须是对象"},
      {R"({"paths": 1})", "paths 配置必须是对象"},
      {R"({"correction": 1})", "correction 配置必须是对象"},
      {R"({"correction": {"auto_learning": 1}})", "correction.auto_learning 配置必须是对象"},
  };
  for (const auto& c : cases) {
    testing::write_file(config(), c.text);
    EXPECT_EQ(failure_of([&] { migrate_user_config(config(), roots()); }), c.failure) << c.text;
    // The checks must finish before anything is written, or a refused config would be left half
    // migrated.
    EXPECT_EQ(testing::read_file(config()), c.text) << "a failed migration leaves the file";
  }
  testing::write_file(config(), "{");
  // Only the start is compared, since the parser's own wording follows the colon.
  EXPECT_EQ(
      failure_of([&] { migrate_user_config(config(), roots()); }).rfind("用户配置格式错误：", 0),
      0u);
}

TEST_F(UserConfigTest, CreationFailures) {
  const auto array_template = write_template("[]");
  EXPECT_EQ(failure_of([&] { create_user_config(config(), array_template, roots()); }),
            "用户配置根节点必须是对象");
  // The media folder exists although the template was refused, so callers cannot take a failed
  // creation to have left the disk untouched.
  EXPECT_TRUE(fs::is_directory(dir_.path() / "media" / "Recordings"));  // folders come first

  EXPECT_EQ(failure_of([&] {
              create_user_config(config(), dir_ / "missing.json", roots());
            }).rfind("无法读取内置配置 ", 0),
            0u);
  const auto bad_template = write_template("{x");
  EXPECT_EQ(failure_of([&] {
              create_user_config(config(), bad_template, roots());
            }).rfind("内置配置格式错误：", 0),
            0u);

  // A folder where config.json should be: the rename fails and nothing is left behind.
  const auto good_template = write_template("{}");
  fs::create_directories(config());
  // With a file inside, the folder can be neither replaced by a rename nor removed as empty.
  testing::write_file(config() / "keep", "x");
  EXPECT_EQ(failure_of([&] {
              create_user_config(config(), good_template, roots());
            }).rfind("无法启用用户配置：", 0),
            0u);
  // Counts temporary files beside config.json: the failed rename comes after the new text was
  // written to one, so cleaning up is part of the failure path.
  int leftovers = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "data")) {
    leftovers += entry.path().filename().string().ends_with(".tmp") ? 1 : 0;
  }
  EXPECT_EQ(leftovers, 0);
}

TEST_F(UserConfigTest, ARootThatIsNotUtf8IsRefusedNotWrittenAltered) {
  // The byte 0xFF occurs in no valid UTF-8 text, yet a Linux path may contain it. JSON text cannot
  // carry it, so the path must be refused instead of stored with a substitute character that names
  // another folder.
  const ConfigRoots broken{dir_.path() / "data", dir_.path() / "media\xff", "https://c.example"};
  const auto template_path = write_template("{}");
  EXPECT_EQ(failure_of([&] {
              create_user_config(config(), template_path, broken);
            }).rfind("无法生成用户配置：", 0),
            0u);
  // The refusal comes before config.json is put in place; in the migration case below the old file
  // stays byte for byte.
  EXPECT_FALSE(fs::exists(config()));

  testing::write_file(config(), "{}");
  EXPECT_EQ(failure_of([&] {
              migrate_user_config(config(), broken);
            }).rfind("无法生成迁移后的用户配置：", 0),
            0u);
  EXPECT_EQ(testing::read_file(config()), "{}");
}

TEST_F(UserConfigTest, MigrationWaitsForTheBackendsWriters) {
  fs::create_directories(dir_.path() / "data");
  testing::write_file(config(), R"({"anchors": []})");
  {
    // A backend writer holds the file: the migration may neither read nor write it meanwhile.
    const config_write_lock::ConfigWriteLock backend(config());
    // A wait of zero makes the held lock fail at once. The message blames reading, because
    // migration takes the lock before it reads.
    const std::string failure =
        failure_of([&] { migrate_user_config(config(), roots(), std::chrono::milliseconds(0)); });
    EXPECT_EQ(failure,
              "无法读取用户配置 " + config().string() + "：配置文件正被其他程序写入，请稍后重试");
    // Written while the lock is still held, as a backend would do. The migration after the block
    // must pick this entry up, which it could not if it worked from an earlier reading.
    testing::write_file(config(), R"({"anchors": [{"name": "新主播"}]})");
  }
  // The block's end released the lock, so even a zero wait succeeds.
  migrate_user_config(config(), roots(), std::chrono::milliseconds(0));
  EXPECT_EQ(read_config()["anchors"][0]["name"], "新主播");
}

TEST_F(UserConfigTest, BothWritersWaitForALockHeldElsewhereAndRefuseOnceTheWaitIsOver) {
  using namespace std::chrono_literals;
  const auto template_path = write_template(R"({"zeta": "值"})");
  const std::string other_text = R"({"anchors": [{"name": "新主播"}]})";
  // Lets creation and migration run through the same scenario; they differ in the refusal text and
  // in the trace that proves their order.
  struct Writer {
    std::string name;
    std::function<void(std::chrono::milliseconds)> write;
    std::string refusal;
    // What the file shows when the writer wrote after the other writer.
    std::function<bool(const ConfigDocument&)> wrote_after;
  };
  const std::string busy = "配置文件正被其他程序写入，请稍后重试";
  const std::vector<Writer> writers = {
      {"creation",
       [&](std::chrono::milliseconds wait) {
         create_user_config(config(), template_path, roots(), wait);
       },
       "无法写入临时用户配置：" + busy,
       [](const ConfigDocument& written) {
         // Creation replaces the whole document: zeta from the template is there and the other
         // writer's anchors are gone. Had it written first, the other text would have covered it
         // and the result would be the reverse.
         return written.contains("zeta") && !written.contains("anchors");
       }},
      {"migration",
       [&](std::chrono::milliseconds wait) { migrate_user_config(config(), roots(), wait); },
       "无法读取用户配置 " + config().string() + "：" + busy,
       [](const ConfigDocument& written) {
         // Migration builds on what it reads, so both the other writer's anchors and its own app
         // section must be present. Having read "{}" before the lock was free, it would have lost
         // the anchors.
         return written.contains("anchors") && written.contains("app");
       }},
  };
  for (const auto& writer : writers) {
    // Each writer starts from the same "{}", without traces of the one before.
    fs::remove_all(dir_ / "data");
    fs::create_directories(dir_ / "data");
    testing::write_file(config(), "{}");
    {
      const config_write_lock::ConfigWriteLock other(config(), 0ms);
      EXPECT_EQ(failure_of([&] { writer.write(0ms); }), writer.refusal) << writer.name;
      EXPECT_EQ(testing::read_file(config()), "{}") << writer.name;
    }

    // Another writer holds the lock through a read, a pause and a write; the shell's writer,
    // waiting with the product's bound, neither reads nor writes until it has let go.
    std::optional<config_write_lock::ConfigWriteLock> other(std::in_place, config(), 0ms);
    // The holder above has already created the lock file, so its path can be resolved to the real
    // one that the descriptor count looks for.
    const fs::path lock = fs::canonical(config_write_lock::lock_path(config()));
    // A starting value that is neither success nor a refusal. The thread assigns it, so it may be
    // read only after the join.
    std::string failure = "not run";
    std::thread writing(
        [&] { failure = failure_of([&] { writer.write(config_write_lock::kDefaultWait); }); });
    // The writer has opened the lock file (beside the holder's descriptor): it only waits now.
    const bool waiting = testing::eventually([&] { return testing::descriptors_on(lock) == 2; });
    EXPECT_TRUE(waiting) << writer.name << " never reached the lock";
    EXPECT_EQ(testing::read_file(config()), "{}") << writer.name << " wrote under the lock";
    // The order matters: the writer is seen waiting, the other text is written, and only then is
    // the lock released. Writing earlier would not show that the waiting writer had held off its
    // reading.
    testing::write_file(config(), other_text);
    other.reset();
    // Ends the thread before its result and the file are looked at.
    writing.join();
    EXPECT_EQ(failure, "") << writer.name;
    EXPECT_TRUE(writer.wrote_after(read_config())) << writer.name << ": " << read_config().dump();
  }
}

// A regular file stands where a parent folder is needed, so creation fails whatever rights the
// test runs with. Only the text up to the colon is fixed, as the system's reason follows.
TEST_F(UserConfigTest, EnsureDirectoryNamesThePathAndTheReason) {
  testing::write_file(dir_ / "file", "x");
  const std::string failure = failure_of([&] { ensure_directory(dir_ / "file" / "sub"); });
  EXPECT_EQ(failure.rfind("无法创建目录 " + (dir_ / "file" / "sub").string() + "：", 0), 0u)
      << failure;
}

}  // namespace
}  // namespace vosketra::shell
