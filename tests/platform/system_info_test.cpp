/*
 * Checks the facts reported about the machine: system name, architecture, memory, processor and
 * graphics adapters. The first test asks the real machine, so it checks only what holds on any
 * Linux host. The processor and adapter tests build small imitations of the system's files in a
 * temporary folder and pass their paths in, which makes the results exact.
 */
#include "vosketra/platform/system_info.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "support/temp_dir.hpp"

namespace vosketra::platform {
namespace {

namespace fs = std::filesystem;
using vosketra::testing::TempDir;
using vosketra::testing::write_file;

TEST(SystemInfo, DescribesThisMachine) {
  EXPECT_EQ(operating_system_name(), "Linux");
  const std::string machine = machine_architecture();
  ASSERT_FALSE(machine.empty());
  for (const char c : machine) {
    EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << machine;
  }
  EXPECT_GT(total_memory_bytes(), 0U);
}

TEST(SystemInfo, ProcessorDescriptionIsTheFirstModelName) {
  TempDir dir;
  // The first case has two processors: the first name wins and loses its trailing spaces. In the
  // second a blank name is passed over for the next one. Without a usable name the result is
  // nullopt, as it is for a missing file.
  const struct {
    std::string content;
    std::optional<std::string> description;
  } cases[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7  \n"
       "processor\t: 1\nmodel name\t: Other\n",
       "Intel(R) Core(TM) i7"},
      {"processor\t: 0\nmodel name\t:   \nmodel name : Second\n", "Second"},
      {"processor\t: 0\nBogoMIPS\t: 50.00\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(dir / "cpuinfo", c.content);
    EXPECT_EQ(processor_description(dir / "cpuinfo"), c.description) << c.content;
  }
  EXPECT_EQ(processor_description(dir / "missing"), std::nullopt);
}

TEST(SystemInfo, GraphicsAdaptersComeFromTheCardNodes) {
  TempDir dir;
  // Six nodes give three adapters: card0, card2 and card3. The vendor of card3 has no newline, so
  // the number must be read with or without one.
  const std::pair<std::string, std::string> devices[] = {
      {"card0", "0x10de\n"},           // NVIDIA
      {"card0-HDMI-A-1", "0x10de\n"},  // a connector of card0, not a second adapter
      {"renderD128", "0x8086\n"},      // render node of an existing card
      {"card1", "0x1AF4\n"},           // virtual adapter: no hardware encoder
      {"card2", "0x8086\n"},           // Intel
      {"card3", "0x1002"},             // AMD
  };
  for (const auto& [node, vendor] : devices) {
    fs::create_directories(dir / node / "device");
    write_file(dir / node / "device" / "vendor", vendor);
  }
  fs::create_directories(dir / "card4");  // no device link at all

  std::vector<std::string> found = graphics_adapter_descriptions(dir.path());
  // The order in which a folder lists its entries is unspecified, so the names are sorted before
  // comparing.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"Advanced Micro Devices, Inc.", "Intel Corporation",
                                             "NVIDIA Corporation"}));
  EXPECT_TRUE(graphics_adapter_descriptions(dir / "missing").empty());
}

TEST(SystemInfo, SupportedPlatforms) {
  EXPECT_TRUE(is_supported_platform("Windows"));
  EXPECT_TRUE(is_supported_platform("Linux"));
  EXPECT_TRUE(is_supported_platform(operating_system_name()));
  // The match is exact: lower-case "windows" and the empty text are refused too.
  EXPECT_FALSE(is_supported_platform("Darwin"));
  EXPECT_FALSE(is_supported_platform("windows"));
  EXPECT_FALSE(is_supported_platform(""));
}

}  // namespace
}  // namespace vosketra::platform
