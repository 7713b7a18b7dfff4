#include "vosketra/platform/nearby_lookups.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/file_entry.hpp"

namespace vosketra::platform {
namespace {

namespace fs = std::filesystem;

// What each lookup finds below a session folder, by its content: "held" from the folder
// opened when the scope began, "named" from whatever the name leads to now.
std::string content_of(const fs::path& file) { return read_whole_file(file).value_or("<none>"); }

// A listing holds its session folder: lookups below it find what lies in that folder even if
// another one is put under its name meanwhile; everything else is looked up by name.
TEST(NearbyLookups, LookupsBelowTheFolderStartFromTheOneOpened) {
  testing::TempDir dir;
  const fs::path session = dir.path() / "session";
  testing::write_file(session / "clips/record.json", "held");
  testing::write_file(dir.path() / "beside.json", "beside");
  {
    const NearbyLookups nearby(session);
    fs::rename(session, dir.path() / "moved");
    testing::write_file(session / "clips/record.json", "named");

    EXPECT_EQ(content_of(session / "clips/record.json"), "held");
    EXPECT_EQ(file_facts(session / "clips/record.json")->size, 4u);
    EXPECT_EQ(entry_status(session / "clips")->kind, EntryKind::directory);
    ASSERT_TRUE(folder_listing(session / "clips"));
    EXPECT_EQ(folder_listing(session / "clips")->entries.size(), 1u);

    // Not below it by its text, or with a step the held folder cannot take as written.
    EXPECT_EQ(content_of(dir.path() / "beside.json"), "beside");
    EXPECT_EQ(content_of(session / "clips/../clips/record.json"), "named");
    EXPECT_EQ(content_of(session.string() + "x/record.json"), "<none>");
    {
      const NearbyLookups inner(dir.path() / "beside-missing");  // cannot be opened: no change
      EXPECT_EQ(content_of(session / "clips/record.json"), "held");
    }
  }
  EXPECT_EQ(content_of(session / "clips/record.json"), "named") << "the scope has ended";
}

}  // namespace
}  // namespace vosketra::platform
