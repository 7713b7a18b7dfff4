/*
 * Runs tables of raw messages through two sanitizers, one for errors and one for log lines, and
 * compares the whole returned text with the expected one. The rows are independent, so a new rule
 * needs only a new row, and the failing input is printed. The two functions treat paths
 * differently: an error loses the whole path, while a log line keeps it and loses only the user's
 * folder name.
 */
#include "base/consumer_diagnostics.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace vosketra::consumer_diagnostics {
namespace {

// Order matters when a text fits several messages: the row naming both render_asset and a bad
// certificate must give the subtitle message, not the certificate one. Input of only blanks and
// punctuation counts as empty and gets the fallback. The words "request id" alone do not make a
// conflict, so "request id invalid" comes back unchanged.
TEST(SanitizeConsumerError, GivesFixedMessagesForKnownFailures) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", std::string(kFallbackError)},
      {"   。 ;  ", std::string(kFallbackError)},
      {"FileNotFoundError: subtitle.ass", "成片渲染所需的临时字幕资源丢失，请点击重试"},
      {"No such file or directory: render_asset and bad certificate",
       "成片渲染所需的临时字幕资源丢失，请点击重试"},
      {"[Errno 2] No such file or directory: 'a.wav'", "处理所需的临时文件丢失，请点击重试"},
      {"SSL: CERTIFICATE_VERIFY_FAILED", "安全网络组件不可用，请重新安装最新版客户端"},
      {"could not find a suitable TLS CA certificate bundle",
       "安全网络组件不可用，请重新安装最新版客户端"},
      {"request id is used by another audio", "云端字幕请求状态冲突，系统重试时会创建新的处理请求"},
      {"request id invalid", "request id invalid"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(sanitize_consumer_error(item.input), item.expected) << item.input;
  }
}

// A hidden value ends at a comma, semicolon or bar, so "token=abc|x" keeps "|x". A bare error type
// in trailing parentheses is dropped, but "(OSError: bad)" says more than a type and stays. The
// "$1" row must survive literally, since a regex replacement would read it as a group reference.
// In the Windows row the path includes a space, yet the words after ".mp4" remain.
TEST(SanitizeConsumerError, HidesSuppliersCredentialsAddressesAndPaths) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"deepseek-chat 超时", "云端分析-chat 超时"},
      {"VOLCENGINE 返回 500", "云端字幕处理 返回 500"},
      {"调用失败 model=gpt-x, 重试", "调用失败 云端服务配置=[已隐藏], 重试"},
      {"provider: 豆包|下一段", "云端服务配置=[已隐藏]|下一段"},
      {"Authorization: Bearer abc.DEF-123=", "Authorization: Bearer [已隐藏]"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [已隐藏]"},
      {"请求 https://api.example.com/v1?key=1 失败", "请求 [云端地址已隐藏] 失败"},
      {"无法打开 C:\\Users\\me\\a b.mp4 之后的内容", "无法打开 [本机路径已隐藏] 之后的内容"},
      {"读取 '\\\\server\\share\\x' 失败", "读取 '[本机路径已隐藏]' 失败"},
      {"任务失败 (RuntimeError)\n\n  继续。", "任务失败 继续"},
      {"价格$1 (ValueError)", "价格$1"},
      // A Chinese label runs straight into the key's name, which still names a secret.
      {"失败api_key=x", "失败云端服务配置=[已隐藏]"},
      {"失败 api_key=x", "失败 云端服务配置=[已隐藏]"},
      {"Access-Key: abc;下一步", "云端服务配置=[已隐藏];下一步"},
      {"token=abc|x", "云端服务配置=[已隐藏]|x"},
      {"(OSError: bad)", "(OSError: bad)"},
      // Compound names ending in a secret word, quoted keys, and the bundle's other words.
      {"刷新失败 refresh_token=abc", "刷新失败 云端服务配置=[已隐藏]"},
      {"my_secret=abc;下一步", "云端服务配置=[已隐藏];下一步"},
      {R"(回复 {"access_token": "abc"})", R"(回复 {"云端服务配置=[已隐藏]"})"},
      {"db password: hunter2", "db 云端服务配置=[已隐藏]"},
      // Paths are hidden on every system, as the product's Windows paths are.
      {"读取 /home/alice/.local/share/x.json 失败", "读取 [本机路径已隐藏] 失败"},
      {"读取 /root/a.wav 失败", "读取 [本机路径已隐藏] 失败"},
      // A file error names its step and the product folder, in Chinese.
      {"监控进程出错：filesystem error: cannot create directories: No such file or directory "
       "[/m/workspaces/k/Recordings/a]",
       "监控进程出错：无法在录制文件夹中创建文件夹：找不到文件或文件夹"},
      // A service key quoted bare in the service's error.
      {"Incorrect API key provided: sk-abcdefghijklmnop1234",
       "Incorrect API key provided: [已隐藏]"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(sanitize_consumer_error(item.input), item.expected) << item.input;
  }
}

// Paths outside a user's folder stay whole, and max_output_tokens survives although it contains
// "token". The same full-width colon follows 密码 in two rows with opposite results: "123456" is
// hidden, while "成功" is kept as part of a sentence.
TEST(SanitizeConsumerLogLine, HidesSecretAssignmentsAndHomeFoldersLikeTheSupportBundle) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"INFO | 刷新 refresh_token=abc 完成", "INFO | 刷新 云端服务配置=[已隐藏] 完成"},
      {"INFO | client_secret: s3, next", "INFO | 云端服务配置=[已隐藏], next"},
      {"INFO | 打开 /home/alice/Videos/a.mp4", "INFO | 打开 /home/[用户]/Videos/a.mp4"},
      {R"(INFO | 打开 C:\Users\Alice\Videos\a.mp4)", R"(INFO | 打开 C:\Users\[用户]\Videos\a.mp4)"},
      {"INFO | /usr/share/fonts 与 max_output_tokens 8000",
       "INFO | /usr/share/fonts 与 max_output_tokens 8000"},
      // The Chinese words hide a value that looks like a secret, never a sentence.
      {"INFO | 密码：123456", "INFO | 云端服务配置=[已隐藏]"},
      {"INFO | 登录密码=abc|下一步", "INFO | 云端服务配置=[已隐藏]|下一步"},
      {"INFO | 验证码是 809112", "INFO | 云端服务配置=[已隐藏]"},
      {"INFO | 用户修改了登录密码：成功", "INFO | 用户修改了登录密码：成功"},
      {"INFO | 请输入密码", "INFO | 请输入密码"},
      {"WARNING | 密码错误，录制继续", "WARNING | 密码错误，录制继续"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(sanitize_consumer_log_line(item.input), item.expected) << item.input;
  }
}

// The input is 300 characters, or 900 bytes in UTF-8, so it is over the limit however it is
// counted. The result must measure exactly 240, including anything that might mark the cut.
TEST(SanitizeConsumerError, CutsToTwoHundredFortyCharacters) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) {
    long_text += "错";
  }
  EXPECT_EQ(text::length(sanitize_consumer_error(long_text)), 240u);
}

// Only the text after the full-width colon is replaced; "Whisper" before it stays.
TEST(SanitizeConsumerLogLine, KeepsPrefixOfSubtitleStrategyLine) {
  EXPECT_EQ(sanitize_consumer_log_line("INFO | Whisper 字幕策略：火山引擎"),
            "INFO | Whisper 字幕策略：云端处理");
}

}  // namespace
}  // namespace vosketra::consumer_diagnostics
