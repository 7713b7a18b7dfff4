/*
 * Exercises a memo that keeps one built value per session and rebuilds it when the session is
 * announced as changed, the key differs or the lifetime has passed. The fixture's get hands over a
 * builder that increments builds_, so the number returned tells which build made the value: an old
 * number means it was kept, the next number means a rebuild. Time is passed in as an offset, so
 * the tests do not wait.
 */
#include "config/session_memo.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vosketra::session_memo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SessionMemoTest : public ::testing::Test {
 protected:
  SessionMemoTest() {
    fs::create_directories(session_);
    fs::create_directories(other_);
  }
  int get(const fs::path& session, std::string_view key = "k",
          std::chrono::steady_clock::duration at = {}) {
    return *memo_.get(session, key, std::chrono::steady_clock::time_point(at),
                      [&] { return ++builds_; });
  }

  testing::TempDir dir_;
  fs::path session_ = dir_ / "Recordings/a/d/s1";
  fs::path other_ = dir_ / "Recordings/a/d/s2";
  SessionMemo<int> memo_{std::chrono::seconds(300)};
  int builds_ = 0;
};

TEST_F(SessionMemoTest, KeepsAValueUntilItsSessionChanges) {
  EXPECT_EQ(get(session_), 1);
  EXPECT_EQ(get(other_), 2);
  EXPECT_EQ(get(session_), 1);
  tree_changes::announce_session_change(session_);
  EXPECT_EQ(get(session_), 3);
  EXPECT_EQ(get(other_), 2);  // another session's change rereads only that session
}

// A writer that changes the session while its value is being built: what was built may miss
// the change, so it must not be kept as current.
TEST_F(SessionMemoTest, AChangeAnnouncedWhileBuildingIsReadAtTheNextGet) {
  const auto built = memo_.get(session_, "k", {}, [&] {
    tree_changes::announce_session_change(session_);
    return ++builds_;
  });
  EXPECT_EQ(*built, 1);
  EXPECT_EQ(get(session_), 2);
  EXPECT_EQ(get(session_), 2);
}

TEST_F(SessionMemoTest, RebuildsForAnotherKeyOrPastItsLifetime) {
  EXPECT_EQ(get(session_, "k", 0s), 1);
  EXPECT_EQ(get(session_, "settings changed", 0s), 2);
  EXPECT_EQ(get(session_, "settings changed", 299s), 2);
  // The 300 s lifetime runs from the build at 0 s and excludes its end: 299 s still gets value 2,
  // 300 s builds 3.
  EXPECT_EQ(get(session_, "settings changed", 300s), 3);
}

TEST_F(SessionMemoTest, ForgetsSessionsThatAreGoneAndKeepsNothingOfAFailedBuild) {
  get(session_);
  get(other_);
  memo_.keep_only([&](const fs::path::string_type& session) { return session == other_.native(); });
  EXPECT_EQ(get(session_), 3);
  EXPECT_EQ(get(other_), 2);
  const fs::path third = dir_ / "Recordings/a/d/s3";
  EXPECT_THROW(memo_.get(third, "k", {}, []() -> int { throw std::runtime_error("unreadable"); }),
               std::runtime_error);
  // The throwing builder did not touch builds_, so the count goes on from 3 to 4.
  EXPECT_EQ(get(third), 4);
}

}  // namespace
}  // namespace vosketra::session_memo
