#include "desktop/shell/status_delta.hpp"

#include <gtest/gtest.h>

namespace vosketra::shell {
namespace {

// What the page does with a reply: a delta takes its unchanged members from the snapshot the
// page holds. Member order does not matter to the page, so the result is compared as a map.
nlohmann::json rebuilt(const Json& reply, const nlohmann::json& held) {
  nlohmann::json whole = nlohmann::json::object();
  for (const auto& [name, value] : reply.items()) {
    if (name != kSnapshotTagMember && name != kUnchangedMembersMember) {
      whole[name] = value;
    }
  }
  if (reply.contains(kUnchangedMembersMember)) {
    for (const auto& name : reply[kUnchangedMembersMember]) {
      whole[name.get<std::string>()] = held.at(name.get<std::string>());
    }
  }
  return whole;
}

nlohmann::json plain(const Json& value) { return nlohmann::json::parse(value.dump()); }

const Json kFirst = Json::parse(R"({"status":"ok","generated_at":"10:00:00",
  "review_items":[{"id":1},{"id":2}],"sessions":[{"name":"a"}],"log_tail":["one"]})");

TEST(StatusDelta, TheFirstAnswerIsTheWholeSnapshotWithATag) {
  StatusDelta delta;
  const Json reply = delta.answer(kFirst, std::nullopt);
  EXPECT_FALSE(reply.contains(kUnchangedMembersMember));
  ASSERT_TRUE(reply[kSnapshotTagMember].is_string());
  EXPECT_EQ(rebuilt(reply, {}), plain(kFirst));
}

TEST(StatusDelta, AHolderOfTheLastSnapshotGetsOnlyWhatChanged) {
  StatusDelta delta;
  const Json first = delta.answer(kFirst, std::nullopt);
  Json next = kFirst;
  next["generated_at"] = "10:00:30";
  next["log_tail"].push_back("two");
  next.erase("sessions");          // a member gone
  next["alerts"] = Json::array();  // a member new

  const Json reply = delta.answer(next, first[kSnapshotTagMember].get<std::string>());
  EXPECT_EQ(reply[kUnchangedMembersMember], Json({"status", "review_items"}));
  EXPECT_FALSE(reply.contains("review_items"));
  EXPECT_EQ(reply["generated_at"], "10:00:30");
  EXPECT_NE(reply[kSnapshotTagMember], first[kSnapshotTagMember]);
  EXPECT_EQ(rebuilt(reply, rebuilt(first, {})), plain(next));
}

// Each answer is compared with the one before it, which is what the page holds: a member that
// changes and changes back travels both times.
TEST(StatusDelta, AMemberThatChangesBackTravelsAgain) {
  StatusDelta delta;
  const Json first = delta.answer(kFirst, std::nullopt);
  Json changed = kFirst;
  changed["status"] = "busy";
  const Json second = delta.answer(changed, first[kSnapshotTagMember].get<std::string>());
  const Json third = delta.answer(kFirst, second[kSnapshotTagMember].get<std::string>());
  EXPECT_EQ(second.value("status", Json()), "busy");
  EXPECT_EQ(third.value("status", Json()), "ok");
  EXPECT_EQ(rebuilt(third, rebuilt(second, rebuilt(first, {}))), plain(kFirst));
}

TEST(StatusDelta, AnyOtherHolderGetsTheWholeSnapshot) {
  StatusDelta delta;
  const std::string first = delta.answer(kFirst, std::nullopt)[kSnapshotTagMember];
  const std::string second = delta.answer(kFirst, first)[kSnapshotTagMember];
  // A tag from before the last answer (two polls crossed, or a sync beside a poll), one never
  // given, and none at all: the page's copy may not be the last one, so nothing is left out.
  for (const std::optional<std::string>& known :
       {std::optional<std::string>(first), std::optional<std::string>("999"),
        std::optional<std::string>(""), std::optional<std::string>()}) {
    const Json reply = delta.answer(kFirst, known);
    EXPECT_FALSE(reply.contains(kUnchangedMembersMember)) << known.value_or("none");
    EXPECT_EQ(rebuilt(reply, {}), plain(kFirst));
  }
  EXPECT_TRUE(delta.answer(kFirst, std::nullopt).contains("review_items"));
  EXPECT_NE(second, first);
}

// The API's text is told apart into members without building them; anything the one pass cannot
// tell apart goes to the whole parse.
TEST(StatusDelta, MembersAreToldApartAsTheyAreWritten) {
  struct Case {
    std::string text;
    std::optional<MemberTexts> members;
  };
  const std::vector<Case> cases = {
      {"{}", MemberTexts{}},
      {R"( { "a" : 1 , "b":[1,{"c":"}]"}], "d\"e":"x\\", "f":null,"g":-1.5e3 } )",
       MemberTexts{{"a", "1"},
                   {"b", R"([1,{"c":"}]"}])"},
                   {"d\"e", R"("x\\")"},
                   {"f", "null"},
                   {"g", "-1.5e3"}}},
      {R"({"\u0061pp":{"version":"1.1.1"}})", MemberTexts{{"app", R"({"version":"1.1.1"})"}}},
      {R"({"名":"直播间"})", MemberTexts{{"名", R"("直播间")"}}},
      {"[1]", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"a":1,"a":2})", std::nullopt},
      {R"({"a":"open})", std::nullopt},
      {R"({"a":{"b":1})", std::nullopt},
      {R"({"a" 1})", std::nullopt},
      {R"({"a":1}{})", std::nullopt},
      {R"({"a":1,})", std::nullopt},
      {R"({"a":})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(split_members(item.text), item.members) << item.text;
  }
}

// A member written as before is not parsed again: only what changed is read.
TEST(StatusDelta, TextsTheApiWroteAsBeforeAreNotParsedAgain) {
  StatusDelta delta;
  const Json first =
      delta.answer(*split_members(R"({"a":{"n":1},"b":[1,2],"c":"x"})"), std::nullopt);
  EXPECT_EQ(rebuilt(first, {}), nlohmann::json::parse(R"({"a":{"n":1},"b":[1,2],"c":"x"})"));
  const std::string tag = first[kSnapshotTagMember];
  // A changed member that is no JSON fails the answer and changes nothing.
  EXPECT_THROW(delta.answer(MemberTexts{{"a", R"({"n":1})"}, {"b", "[1,"}}, tag),
               Json::parse_error);
  const Json next =
      delta.answer(MemberTexts{{"a", R"({"n":1})"}, {"b", "[1,3]"}, {"c", R"("x")"}}, tag);
  EXPECT_EQ(next[kUnchangedMembersMember], Json({"a", "c"}));
  EXPECT_EQ(next["b"], Json({1, 3}));
  // The same value written another way counts as changed, which only costs its travel.
  const Json spaced =
      delta.answer(MemberTexts{{"a", R"({ "n": 1 })"}, {"b", "[1,3]"}, {"c", R"("x")"}},
                   next[kSnapshotTagMember].get<std::string>());
  EXPECT_EQ(spaced[kUnchangedMembersMember], Json({"b", "c"}));
  EXPECT_EQ(spaced["a"], Json({{"n", 1}}));
}

}  // namespace
}  // namespace vosketra::shell
