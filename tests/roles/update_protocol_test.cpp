/*
 * Runs the update handshake and the API mutation markers against a real temporary folder and
 * compares files, modes and exact error texts. One group covers the coordination files in the
 * runtime folder (stop, accepted, freeze), where content and file type decide whether a file
 * counts. Another covers the api-mutations folder: begin writes a marker, finish deletes it, the
 * idle check reads the folder, and a new API generation clears what an ended one left. The last
 * tests cover the boot nonce and the private JSON writer.
 */
#include "roles/update_protocol.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "support/temp_dir.hpp"
#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::update_protocol {
namespace {

// Above the largest pid_max Linux allows, so never a live process.
constexpr long long kDeadPid = (1 << 22) + 1;
const std::string kNonceA(32, 'a');
const std::string kNonceB(32, 'b');
const std::string kNonceC(32, 'c');

// lstat looks at the entry itself, not at a link's target. The mask drops the file type bits,
// which leaves a value comparable with 0600.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The explicit mode makes the result independent of the umask; a marker readable by others would
// be refused for its mode.
void write_owner_only(const std::filesystem::path& path, std::string_view content) {
  testing::write_file(path, content);
  ::chmod(path.c_str(), 0600);
}

class UpdateProtocol : public ::testing::Test {
 protected:
  std::filesystem::path runtime() const { return dir_ / "runtime"; }
  std::filesystem::path mutations() const { return runtime() / "api-mutations"; }
  Json config() const {
    return Json{{"paths",
                 {{"recordings", (dir_ / "rec").string()},
                  {"outputs", (dir_ / "out").string()},
                  {"logs", (dir_ / "logs").string()},
                  {"runtime", runtime().string()}}}};
  }
  void SetUp() override { std::filesystem::create_directories(runtime()); }

  // The error message of `action`, or "" when it succeeds.
  template <typename Action>
  static std::string error_of(Action action) {
    // Another exception type passes through and fails the test, so a raw filesystem error cannot
    // be mistaken for a protocol refusal.
    try {
      action();
    } catch (const UpdateProtocolError& error) {
      return error.what();
    }
    return "";
  }

  testing::TempDir dir_;
};

// Either marker alone freezes local writes, but only as a regular file holding exactly 20 bytes:
// 19 characters and the line end. Anything else must read as no request, not as an error.
TEST_F(UpdateProtocol, MarkersCountOnlyAsRegularFilesOfExactBytes) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    bool valid;
  };
  const auto write = [](std::string content) {
    return [content](const std::filesystem::path& path) { testing::write_file(path, content); };
  };
  const Case cases[] = {
      {"exact", write("installer-update-v1\n"), true},
      {"19 bytes", write("installer-update-v1"), false},
      {"21 bytes", write("installer-update-v1\n\n"), false},
      {"crlf", write("installer-update-v1\r\n"), false},
      {"other text", write("installer-update-v2\n"), false},
      {"empty", write(""), false},
      {"missing", [](const std::filesystem::path&) {}, false},
      {"link to a valid file",
       [this](const std::filesystem::path& path) {
         testing::write_file(dir_ / "elsewhere", "installer-update-v1\n");
         std::filesystem::create_symlink(dir_ / "elsewhere", path);
       },
       false},
      {"folder", [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
       false},
      {"fifo", [](const std::filesystem::path& path) { ::mkfifo(path.c_str(), 0600); }, false},
  };
  // The fifo row has no writer, so a check that opened it for a blocking read would hang here
  // instead of answering false.
  for (const auto& test_case : cases) {
    for (const auto& marker : {update_stop_path(config()), update_accept_path(config())}) {
      std::filesystem::remove_all(dir_ / "elsewhere");
      test_case.make(marker);
      EXPECT_EQ(local_writes_frozen(config()), test_case.valid) << test_case.name << marker;
      // local_writes_frozen looks at both paths, so a valid stop file left here would make the
      // check of the accepted path true as well.
      std::filesystem::remove_all(marker);
    }
  }
  EXPECT_EQ(update_stop_path(config()), runtime() / "update.stop");
  EXPECT_FALSE(valid_update_stop_request(Json::object()));  // no runtime folder: not valid
}

// Creation may accept an existing file only if its content is right, and removal may delete only
// such a file. A file with other content makes both fail and keeps its bytes.
TEST_F(UpdateProtocol, FreezeIsCreatedExclusivelyAndRemovedOnlyWhenTrusted) {
  const auto freeze = update_freeze_path(config());
  EXPECT_EQ(create_update_freeze(config()), freeze);
  EXPECT_EQ(testing::read_file(freeze), "supervisor-freeze-v1\n");
  EXPECT_EQ(mode_of(freeze), 0600u);
  EXPECT_TRUE(valid_update_freeze_request(config()));
  EXPECT_EQ(create_update_freeze(config()), freeze);  // a valid freeze is success
  remove_update_freeze(config());
  EXPECT_FALSE(std::filesystem::exists(freeze));
  EXPECT_NO_THROW(remove_update_freeze(config()));  // absent: nothing to do

  testing::write_file(freeze, "foreign\n");
  EXPECT_EQ(error_of([&] { create_update_freeze(config()); }),
            "更新协调文件格式异常：update.freeze");
  EXPECT_EQ(error_of([&] { remove_update_freeze(config()); }),
            "update.freeze 不是可信的普通协调文件");
  EXPECT_EQ(testing::read_file(freeze), "foreign\n");
}

TEST_F(UpdateProtocol, ClaimRenamesTheStopRequestIntoAcceptance) {
  testing::write_file(update_stop_path(config()), "installer-update-v1\n");
  EXPECT_EQ(claim_update_stop_request(config()), update_accept_path(config()));
  EXPECT_FALSE(std::filesystem::exists(update_stop_path(config())));
  EXPECT_TRUE(valid_update_accept(config()));
  EXPECT_TRUE(local_writes_frozen(config()));
  remove_update_accept(config());
  EXPECT_FALSE(std::filesystem::exists(update_accept_path(config())));
  EXPECT_EQ(error_of([&] { claim_update_stop_request(config()); }),
            "安装器停止请求已撤销或格式异常");
}

// A plain rename would silently replace whatever sits at the target, so the claim has to look
// there first. The dangling link is the hard case: a lookup that follows links finds nothing,
// although the name is taken.
TEST_F(UpdateProtocol, ClaimNeverReplacesAnExistingAcceptance) {
  const auto stop = update_stop_path(config());
  const auto accepted = update_accept_path(config());
  for (const bool dangling_link : {false, true}) {
    testing::write_file(stop, "installer-update-v1\n");
    if (dangling_link) {
      std::filesystem::create_symlink(dir_ / "nowhere", accepted);
    } else {
      testing::write_file(accepted, "left over\n");
    }
    EXPECT_EQ(error_of([&] { claim_update_stop_request(config()); }), "已有未清理的更新接受状态");
    EXPECT_EQ(testing::read_file(stop), "installer-update-v1\n");
    // Reading through the dangling link would find no file, so these checks apply to the regular
    // file alone.
    if (!dangling_link) {
      EXPECT_EQ(testing::read_file(accepted), "left over\n");
      EXPECT_EQ(error_of([&] { remove_update_accept(config()); }),
                "update.accepted 不是可信的普通协调文件");
    }
    std::filesystem::remove(accepted);
  }
}

// begin creates the missing folder as well as the file, and puts the pid, the boot nonce and a
// request nonce of its own making into both the name and the content.
TEST_F(UpdateProtocol, MutationMarkerLifecycle) {
  EXPECT_FALSE(api_mutation_in_progress(runtime()));  // no folder yet
  const auto marker = begin_api_mutation(runtime(), 1234, kNonceA);
  EXPECT_EQ(mode_of(mutations()), 0700u);
  EXPECT_EQ(mode_of(marker), 0600u);
  std::smatch parts;
  // parts keeps iterators into the matched string, so the name needs a variable that lives as long
  // as parts is read.
  const std::string name = marker.filename().string();
  ASSERT_TRUE(
      std::regex_match(name, parts, std::regex("api-mutation-1234-a{32}-([0-9a-f]{32})\\.active")))
      << name;
  // parts[1] is the request nonce from the file name; the idle check refuses a marker whose name
  // and content disagree.
  EXPECT_EQ(testing::read_file(marker),
            "pid=1234\nboot_nonce=" + kNonceA + "\nrequest_nonce=" + parts[1].str() + "\n");
  EXPECT_TRUE(api_mutation_in_progress(runtime()));
  finish_api_mutation(marker);
  finish_api_mutation(marker);                        // already gone: fine
  EXPECT_FALSE(api_mutation_in_progress(runtime()));  // an empty folder
}

// Requests begin and finish while the idle check reads the folder: a marker deleted after
// the listing or one still being written must never make the check fail.
TEST_F(UpdateProtocol, ConcurrentRequestsNeverMakeTheIdleCheckFail) {
  // Held for the whole run, so the right answer is true at every check and a false means the
  // folder was misread.
  const auto held = begin_api_mutation(runtime(), 99, kNonceB);
  std::atomic<bool> writers_done{false};
  std::atomic<int> checks{0};
  std::string reader_error;
  std::thread reader([&] {
    // Runs until the writers are finished and at least 50 checks are done. If they finish after 10
    // checks, the reader makes 40 more, so a late start of this thread cannot leave the test
    // without checks.
    while (!writers_done || checks < 50) {
      // An exception leaving the thread function would end the whole test process, so its text is
      // kept and compared after the join.
      try {
        if (!api_mutation_in_progress(runtime())) {
          reader_error = "idle while a marker is held";
          return;
        }
      } catch (const std::exception& error) {
        reader_error = error.what();
        return;
      }
      ++checks;
    }
  });
  std::vector<std::thread> writers;
  // Six workers with 300 requests each create and delete 1800 markers. Within one worker only the
  // request nonce keeps the names apart.
  for (int worker = 0; worker < 6; ++worker) {
    writers.emplace_back([&, worker] {
      for (int request = 0; request < 300; ++request) {
        finish_api_mutation(begin_api_mutation(runtime(), 1000 + worker, kNonceA));
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  writers_done = true;
  reader.join();
  EXPECT_EQ(reader_error, "");
  finish_api_mutation(held);
  EXPECT_FALSE(api_mutation_in_progress(runtime()));
  // No temporary file stays behind, neither in the folder nor beside it.
  EXPECT_EQ(names_in(runtime()), std::vector<std::string>{"api-mutations"});
}

// A doubtful entry raises an error; it is neither skipped nor counted as a running request. The
// rows vary name, content, size, mode and file type, and the expected text tells which check
// refused.
TEST_F(UpdateProtocol, UntrustedMutationEntriesFailClosed) {
  const std::string good_name = "api-mutation-7-" + kNonceA + "-" + kNonceB + ".active";
  const std::string good_content =
      "pid=7\nboot_nonce=" + kNonceA + "\nrequest_nonce=" + kNonceB + "\n";
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& folder)> make;
    std::string error;
  };
  // Captures by copy, since the returned maker runs after this call has ended and its parameters
  // are gone.
  const auto file = [](std::string name, std::string content, mode_t mode = 0600) {
    return [=](const std::filesystem::path& folder) {
      testing::write_file(folder / name, content);
      ::chmod((folder / name).c_str(), mode);
    };
  };
  const Case cases[] = {
      {"wrong name", file("api-mutation-7.active", good_content), "本地操作协调条目名称异常"},
      {"leading zero pid",
       file("api-mutation-07-" + kNonceA + "-" + kNonceB + ".active", good_content),
       "本地操作协调条目名称异常"},
      {"other boot nonce inside",
       file(good_name, "pid=7\nboot_nonce=" + kNonceC + "\nrequest_nonce=" + kNonceB + "\n"),
       "本地操作协调条目身份不一致"},
      {"missing line end", file(good_name, good_content.substr(0, good_content.size() - 1)),
       "本地操作协调条目内容异常"},
      {"not ascii", file(good_name, "pid=7\n值\n"), "无法读取本地操作协调条目内容"},
      {"readable by others", file(good_name, good_content, 0644), "本地操作协调条目权限过宽"},
      {"empty", file(good_name, ""), "本地操作协调条目大小异常"},
      {"too long", file(good_name, std::string(257, 'x')), "本地操作协调条目大小异常"},
      {"link",
       [&](const std::filesystem::path& folder) {
         // The target is a correct marker with mode 0600, so the refusal is due to the link and
         // not to what it points to.
         file("real", good_content)(dir_.path());
         std::filesystem::create_symlink(dir_ / "real", folder / good_name);
       },
       "本地操作协调条目类型异常"},
      {"folder",
       [&](const std::filesystem::path& folder) {
         std::filesystem::create_directory(folder / good_name);
       },
       "本地操作协调条目类型异常"},
  };
  for (const auto& test_case : cases) {
    // Rebuilt for each row, because an entry left by the row before could raise its own error
    // first.
    std::filesystem::remove_all(mutations());
    std::filesystem::remove_all(dir_ / "real");
    ::mkdir(mutations().c_str(), 0700);
    test_case.make(mutations());
    EXPECT_EQ(error_of([&] { api_mutation_in_progress(runtime()); }), test_case.error)
        << test_case.name;
  }
  std::filesystem::remove_all(mutations());
  ::mkdir(mutations().c_str(), 0700);
  // Counterpart to the rows above: the unaltered name and content are accepted, so the refusals
  // come from what each row changed.
  write_owner_only(mutations() / good_name, good_content);
  EXPECT_TRUE(api_mutation_in_progress(runtime()));
}

TEST_F(UpdateProtocol, UntrustedMutationFolderFailsClosed) {
  ::mkdir(mutations().c_str(), 0700);
  ::chmod(mutations().c_str(), 0750);
  EXPECT_EQ(error_of([&] { api_mutation_in_progress(runtime()); }), "本地操作协调目录权限过宽");
  EXPECT_EQ(error_of([&] { begin_api_mutation(runtime(), 1, kNonceA); }),
            "本地操作协调目录权限过宽");
  // remove throws on a folder that still has entries, so this line also shows that the refused
  // begin left nothing inside.
  std::filesystem::remove(mutations());
  std::filesystem::create_directory(dir_ / "elsewhere");
  std::filesystem::create_symlink(dir_ / "elsewhere", mutations());
  EXPECT_EQ(error_of([&] { api_mutation_in_progress(runtime()); }), "本地操作协调目录类型异常");
  EXPECT_EQ(error_of([&] { prepare_api_mutation_generation(runtime(), 1, 2, kNonceA); }),
            "本地操作协调目录类型异常");
  // One digit short, upper case, and empty. The marker folder is still the link from above, yet
  // the nonce error comes back, so the nonce is checked before the folder.
  for (const std::string& nonce : {std::string(31, 'a'), std::string(32, 'A'), std::string()}) {
    EXPECT_EQ(error_of([&] { begin_api_mutation(runtime(), 1, nonce); }), "本地接口启动世代无效");
  }
}

// Clearing needs both the previous pid and the previous nonce to match, and that process to be
// gone. The extra markers written for each row show that neither a dead pid nor a matching folder
// is enough.
TEST_F(UpdateProtocol, NewGenerationClearsOnlyMarkersOfADeadPreviousApi) {
  platform::SpawnOptions options;
  // With an open pipe as its input cat waits for data, which keeps its pid alive until close_stdin
  // at the end.
  options.argv = {"cat"};
  options.standard_input = platform::StreamSpec::pipe();
  auto live_api = platform::ChildProcess::spawn(options);
  const long long live_pid = live_api.pid();
  // If the previous API is recorded under our own pid, the number has been reused. The earlier
  // holder must have ended, so its markers go although the pid is alive.
  const long long own_pid = ::getpid();

  struct Case {
    std::string name;
    std::optional<long long> previous_pid;
    std::string previous_nonce;
    bool previous_markers_cleared;
  };
  const Case cases[] = {
      {"previous api dead", kDeadPid, kNonceA, true},
      {"previous pid is ours", own_pid, kNonceA, true},
      {"previous api still runs", live_pid, kNonceA, false},
      {"no previous pid", std::nullopt, kNonceA, false},
      {"no previous nonce", kDeadPid, "", false},
  };
  for (const auto& test_case : cases) {
    std::filesystem::remove_all(mutations());
    // Without a previous pid the marker still names a dead process. Its survival in that row shows
    // that a dead pid has to be passed in as the previous one to count.
    const auto previous_marker =
        begin_api_mutation(runtime(), test_case.previous_pid.value_or(kDeadPid), kNonceA);
    const auto other_generation = begin_api_mutation(runtime(), kDeadPid, kNonceB);
    const auto running_api = begin_api_mutation(runtime(), live_pid, kNonceC);
    write_owner_only(mutations() / "foreign.txt", "x");

    prepare_api_mutation_generation(runtime(), own_pid, test_case.previous_pid,
                                    test_case.previous_nonce);
    EXPECT_EQ(std::filesystem::exists(previous_marker), !test_case.previous_markers_cleared)
        << test_case.name;
    EXPECT_TRUE(std::filesystem::exists(other_generation)) << test_case.name;
    EXPECT_TRUE(std::filesystem::exists(running_api)) << test_case.name;
    EXPECT_TRUE(std::filesystem::exists(mutations() / "foreign.txt")) << test_case.name;
  }
  // Closing the pipe gives cat its end of input; waiting before that would block.
  live_api.close_stdin();
  live_api.wait();
}

// An API killed between writing a marker and moving it into the marker folder leaves the
// marker's temporary in runtime/; the next generation removes those of APIs that are gone.
TEST_F(UpdateProtocol, NewGenerationRemovesTheMarkerTemporariesOfEndedApis) {
  platform::SpawnOptions options;
  options.argv = {"cat"};
  options.standard_input = platform::StreamSpec::pipe();
  auto live_api = platform::ChildProcess::spawn(options);
  const long long own_pid = ::getpid();
  // Builds the leftover of an interrupted begin: the full marker name inside a temporary name. The
  // pid is text so that a number too long for an integer can be used.
  const auto marker_temporary = [&](const std::string& pid) {
    const auto path = runtime() / platform::unique_temp_name("api-mutation-" + pid + "-" + kNonceA +
                                                             "-" + kNonceB + ".active");
    write_owner_only(path, "pid=" + pid + "\n");
    return path;
  };
  const auto dead = marker_temporary(std::to_string(kDeadPid));
  const auto earlier_with_our_pid = marker_temporary(std::to_string(own_pid));
  const auto running = marker_temporary(std::to_string(live_api.pid()));
  // No process has a number this long: its writer is gone.
  const auto beyond_any_pid = marker_temporary(std::string(40, '9'));
  // The connection file's temporaries carry no pid: they go by their age, with every other
  // writer's, in the start's sweep of leftover temporaries.
  const auto other_temporary = runtime() / platform::unique_temp_name("api.json");
  // Resembles a marker temporary at both ends of its name but carries no pid or nonces, so it has
  // to stay.
  const auto users = runtime() / ".api-mutation-notes.tmp";
  write_owner_only(other_temporary, "{}");
  write_owner_only(users, "x");

  // No previous pid or nonce is passed, so the temporaries are judged by the pid in their own
  // names.
  prepare_api_mutation_generation(runtime(), own_pid, std::nullopt, "");

  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_FALSE(std::filesystem::exists(earlier_with_our_pid));
  // Forty nines do not fit a 64-bit integer; a number that cannot be converted has to count as an
  // ended process.
  EXPECT_FALSE(std::filesystem::exists(beyond_any_pid));
  EXPECT_TRUE(std::filesystem::exists(running));
  EXPECT_TRUE(std::filesystem::exists(other_temporary));
  EXPECT_TRUE(std::filesystem::exists(users));
  live_api.close_stdin();
  live_api.wait();
}

TEST(BootNonce, IsThirtyTwoFreshLowerCaseHexDigits) {
  const std::string first = new_api_boot_nonce();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
  EXPECT_NE(first, new_api_boot_nonce());
}

// The first write also has to create the runtime folder. Keys keep the order they were given in,
// and non-ASCII text is written as it is, not escaped.
TEST(WritePrivateJson, WritesCompactOwnerOnlyJsonAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const auto path = dir / "runtime" / "api.json";
  write_private_json(path, Json{{"pid", 12}, {"host", "127.0.0.1"}, {"名称", "值"}});
  EXPECT_EQ(testing::read_file(path), R"({"pid":12,"host":"127.0.0.1","名称":"值"})");
  EXPECT_EQ(mode_of(path), 0600u);
  ::chmod(path.c_str(), 0644);
  // The file now has mode 0644, which a write into the existing file would keep.
  write_private_json(path, Json{{"pid", 13}});
  EXPECT_EQ(testing::read_file(path), R"({"pid":13})");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(names_in(dir / "runtime"), std::vector<std::string>{"api.json"});
}

TEST(WritePrivateJson, GoesThroughADottedTemporaryFileWithAThirtyTwoDigitName) {
  testing::TempDir dir;
  // The temporary is gone when the call returns, so inotify has to catch its name. Non-blocking
  // mode makes a read without events return -1 where it would otherwise hang; created then stays
  // empty and the size check fails.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // IN_CREATE does not report a file that arrives by rename. A single event therefore means the
  // temporary was created and api.json was not written in place.
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
  write_private_json(dir / "api.json", Json{{"pid", 1}});
  std::vector<std::string> created;
  alignas(inotify_event) char buffer[4096];
  const ssize_t got = ::read(watch, buffer, sizeof(buffer));
  for (ssize_t offset = 0; offset < got;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
    created.emplace_back(event->len > 0 ? event->name : "");
    // Records vary in length: a fixed header, then len bytes of name including padding.
    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  ::close(watch);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(std::regex_match(created[0], std::regex("\\.api\\.json\\.[0-9a-f]{32}\\.tmp")))
      << created[0];
}

TEST(WritePrivateJson, FailedReplaceLeavesNoTemporaryFile) {
  testing::TempDir dir;
  // A file cannot be renamed onto a directory, so the replace step fails. The temporary must then
  // be gone and the directory still there.
  std::filesystem::create_directories(dir / "api.json" / "occupied");
  EXPECT_ANY_THROW(write_private_json(dir / "api.json", Json{{"pid", 1}}));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"api.json"});
}

}  // namespace
}  // namespace vosketra::update_protocol
