#include "base/small_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace vosketra::small_file {
namespace {

TEST(SmallFile, ReadsWholeFilesUpToTheLimit) {
  testing::TempDir dir;
  // Larger than one chunk of the read, with bytes a text read would change.
  std::string large(10000, 'x');
  large[4095] = '\0';
  large[4096] = '\r';
  large.back() = '\n';
  testing::write_file(dir / "large", large);
  testing::write_file(dir / "empty", "");
  testing::write_file(dir / "stamp", "0123456789");

  EXPECT_EQ(read(dir / "large"), large);
  EXPECT_EQ(read(dir / "large", 4097), large.substr(0, 4097));
  EXPECT_EQ(read(dir / "empty"), "");
  EXPECT_EQ(read(dir / "stamp", 4), "0123");
  EXPECT_EQ(read(dir / "missing"), std::nullopt);
  EXPECT_EQ(read(dir.path()).value_or(""), "") << "a folder has no bytes to give";
}

}  // namespace
}  // namespace vosketra::small_file
