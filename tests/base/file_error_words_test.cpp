/*
 * Compares whole sentences: the first test turns raw error text into a step, a product folder and
 * a cause, and the second checks how a path alone gets its folder name.
 */
#include "base/file_error_words.hpp"

#include <gtest/gtest.h>

namespace vosketra::file_error_words {
namespace {

// What the seller reads of the errors the file system gives, as the system writes them.
TEST(InSellerWords, SaysTheStepAndTheFolderWithoutAPathOrTheSystemsEnglish) {
  // The wording depends on where the path ends: creating Recordings itself gives "无法创建录制文件夹",
  // while creating something below it gives "无法在录制文件夹中创建文件夹". The rename row has two paths but
  // names their folder once. A path outside the product's folders becomes plain "文件" in a file
  // system error, and the hidden-path mark in other text. The lock file row has a space inside its
  // path, which must be taken in whole.
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"监控进程出错：filesystem error: cannot create directories: Not a directory "
       "[/m/workspaces/k1/Recordings/主播甲/2027-01-15]",
       "监控进程出错：无法在录制文件夹中创建文件夹：路径中有文件占用了文件夹的位置"},
      {"filesystem error: cannot create directories: Read-only file system "
       "[/m/workspaces/k1/Recordings]",
       "无法创建录制文件夹：磁盘为只读"},
      {"filesystem error: cannot create directory: Permission denied [/m/workspaces/k1/成品]",
       "无法创建成品文件夹：没有访问权限"},
      {"filesystem error: cannot rename: No space left on device [/d/runtime/a.tmp] "
       "[/d/runtime/room_state_1.json]",
       "无法在运行状态文件夹中写入文件：磁盘空间不足"},
      {"filesystem error: directory iterator cannot open directory: Permission denied "
       "[/m/workspaces/k1/Recordings/待处理录播]",
       "无法读取导入文件夹：没有访问权限"},
      {"filesystem error: cannot get file status: Permission denied [/srv/other/x]",
       "无法访问文件：没有访问权限"},
      {"录制失败：打开锁文件失败 /m/workspaces/k1/Recordings/主播 甲/s1/.lock: Permission denied",
       "录制失败：打开锁文件失败（录制文件夹）：没有访问权限"},
      {"写入失败 /srv/somewhere/else.json: No space left on device",
       "写入失败 [本机路径已隐藏]：磁盘空间不足"},
      {"无法打开 C:\\Users\\me\\Videos\\Vosketra\\Recordings\\a.mkv: Is a directory",
       "无法打开（录制文件夹）：文件的位置被同名文件夹占用"},
      {"读取 /home/alice/.local/share/x.json 失败", "读取 [本机路径已隐藏] 失败"},
      // Words that only look like paths, and text without any, stay as they are.
      {"Input/output 1/2 HLS/FLV", "Input/output 1/2 HLS/FLV"},
      {"直播源网络检测暂时失败；当前未确认主播是否开播",
       "直播源网络检测暂时失败；当前未确认主播是否开播"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(in_seller_words(item.input), item.expected) << item.input;
  }
}

// The first path contains both Recordings and 待处理录播, and the deeper one gives the name. In the
// same way runtime wins over the workspace that holds it.
TEST(FolderWords, TheDeepestFolderOfTheProductNamesThePath) {
  EXPECT_EQ(folder_words("/m/workspaces/k/Recordings/待处理录播/a.mp4"), "导入文件夹");
  EXPECT_EQ(folder_words("/m/workspaces/k/Recordings"), "录制文件夹");
  EXPECT_EQ(folder_words("/d/workspaces/k/runtime/tasks.db"), "运行状态文件夹");
  EXPECT_EQ(folder_words("/d/workspaces/k"), "账号工作区");
  // An unknown path gives an empty string, not a general word, so the caller can tell that there
  // is no folder to name.
  EXPECT_EQ(folder_words("/usr/share/fonts"), "");
}

}  // namespace
}  // namespace vosketra::file_error_words
