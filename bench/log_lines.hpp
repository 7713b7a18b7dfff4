// Log lines for the rewriting benchmarks: ordinary lines with secrets among them, and kinds of
// long line (Chinese text with a secret word, base64, JSON, ...) grown to any length.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

namespace vosketra::bench {

inline  // 180 ordinary lines of the kinds the backend writes and 20 with a secret in them.
    std::vector<std::string>
    sample_lines() {
  const std::vector<std::string> ordinary = {
      "INFO | 直播间 7301234567890 开播，开始录制 画质 origin",
      "INFO | 分段 segment_0042.mkv 录制完成 时长 600 秒",
      "INFO | 转写完成 /home/seller/Videos/Vosketra/recordings/s1/segment_0042.wav 字幕 312 条",
      "INFO | 分析完成 prompt_tokens=1834 completion_tokens=412 max_tokens=2400",
      "WARNING | 磁盘剩余 42.5 GB，预计可录制 18 小时",
      "INFO | 切片 3 个，渲染队列 2，产品 羊绒围巾 秋冬款",
      "INFO | 质检通过 final_0003.mp4 时长 95.2 秒",
      "INFO | 拉流 https://pull-flv.example.cn/stage/stream-1.flv 成功",
      "INFO | 会话 session_id=20260101-1000-7301 已接受",
  };
  const std::vector<std::string> secrets = {
      "INFO | 请求头 Cookie: sessionid=abc123def; d_ticket=f00ba4; n_mh=xyz",
      "ERROR | 回复 {\"refreshToken\": \"rt-9f8e7d6c5b4a\", \"expires\": 7200}",
      "ERROR | 令牌 eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlLXZhbHVl",
      "ERROR | 连接失败 mysql -u root -pS3cretPw db",
      "ERROR | appsecret=a1b2c3d4 license_key=LK-1234 passphrase=correct horse battery",
  };
  std::vector<std::string> lines;
  for (std::size_t i = 0; lines.size() < 200; ++i) {
    const std::string& body =
        i % 10 == 9 ? secrets[(i / 10) % secrets.size()] : ordinary[i % ordinary.size()];
    lines.push_back("2026-01-01 10:" + fmt::format("{:02}:{:02}", i / 60 % 60, i % 60) + " | " +
                    body);
  }
  return lines;
}

// A line kind: `unit` repeated to `size` bytes after the prefix, then the ending.
struct LineKind {
  const char* name;
  std::string prefix;
  std::string unit;
  std::string ending;
};

inline std::vector<LineKind> line_kinds() {
  return {
      {"chinese text, a secret word in it", "INFO | 录制 用户", "修改了店铺的设置并保存了",
       "密码：已修改"},
      {"chinese text, words run together", "INFO | 录制 ", "登录密码口令令牌验证码", "：成功"},
      {"base64 with +/", "INFO | 录制 数据 ", "q9Zr2Pk+/8AbCdEf", ""},
      {"long json", "INFO | 录制 回复 {", R"("note_1": "羊绒围巾", "token": "Tk9xQ", "n": 7, )",
       "\"end\": 1}"},
      {"escaped json", "INFO | 录制 body \"{", R"(\"k\":\"v\",\"password\":\"P1\\\"x\",)", "}\""},
      {"ordinary text", "INFO | 录制 ", "分段 segment_0042.mkv 录制完成 时长 600 秒 ", ""},
      {"camel-case run", "INFO | 录制 ", "aB3cDeF9gHkey", " token"},
      {"names and values", "INFO | 录制 ", "a=1 b=2 max_token=3 sign_in=4 ", "token=x"},
      {"secret values", "INFO | 录制 ", "token=Ab1 password=\"x y\" ", ""},
      {"cookie header", "INFO | 录制 Cookie: ", "k=v; sessionid=abc; ", ""},
      {"digits", "INFO | 录制 ", "1380013800", ""},
      {"address with a query", "INFO | 录制 https://x.cn/a?", "k=v&u=a:b@", ""},
      {"backslashes and quotes", "INFO | 录制 token=", R"(\\\\\"a\')", ""},
      {"key block, escaped", R"(INFO | 录制 "-----BEGIN PRIVATE KEY-----)",
       R"(\nMIIEvQIBADANBgkqhkiG9w0B)", R"(\n-----END PRIVATE KEY-----")"},
      {"blanks", "INFO | 录制 password=a", "  \t ", "b"},
      // Secret names with no blank between them: each name's value runs to the line's end.
      {"chinese names, one field", "INFO | 录制 ", "密码：", ""},
      {"names joined, one field", "INFO | 录制 ", "token=", ""},
      // Labels whose value only its shape decides, and the containers read by scanners.
      {"chinese labels, values by shape", "INFO | 录制 ", "密码 Ab3x 密钥A口令→ ", ""},
      {"chinese brackets left open", "INFO | 录制 ", "密钥《令牌「", ""},
      {"english names before blanks", "INFO | 录制 ", "token secret -> key is ", "x"},
      {"xml elements and attributes", "INFO | 录制 ",
       R"(<password>Ab1</password><add key="api_key" value="v"/><a b=")", ""},
      {"escaped names", "INFO | 录制 ", R"(\u0070assword%2570&#x70;&#61;%25252)", ""},
      {"json web key", R"(INFO | 录制 {"kty":"RSA",)", R"("d":"Ab1","p":"x",)", "\"e\":1}"},
      {"cookie file fields", "INFO | 录制 .douyin.com", "\tTRUE\t/\tTRUE\t0\tsid\tv1", ""},
      {"signature headers", "INFO | 录制 ", "X-Signature: 签名 t=1767225600,v1=", ""},
      {"accounts before a slash", "INFO | 录制 ", "后台 admin / 账号 u/ ", ""},
      {"arrows, bars and 是 before values", "INFO | 录制 ",
       R"('password' => token 是 凭证｜密码（“密码:\n)", ""},
      {"secret words a sentence runs on after", "INFO | 录制 ", "密码我改成 abc 了 token 换成 x ",
       ""},
      {"a secret word before one long run", "INFO | 录制 token 换成 ", "aB3dE5fG7h", ""},
      {"secret words run together before values", "INFO | 录制 ", "tokentoken密码 Ab3 ", ""},
  };
}

inline std::string line_of(const LineKind& kind, std::size_t size) {
  std::string line = kind.prefix;
  while (line.size() + kind.ending.size() < size) {
    line += kind.unit;
  }
  return line + kind.ending;
}

}  // namespace vosketra::bench
