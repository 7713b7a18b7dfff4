#include "base/support_sanitizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/consumer_diagnostics.hpp"
#include "base/logging.hpp"

namespace vosketra::support_sanitizer {
namespace {

TEST(SanitizeText, AppliesEachRuleToFreeText) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"拉流 https://pull.example.com/live/1.flv?sign=abc&t=1 完成",
       "拉流 https://pull.example.com/live/1.flv?[查询参数已隐藏] 完成"},
      {"https://example.com/path", "https://example.com/path"},
      // Every query string, whatever case its scheme is written in, and one without a scheme.
      {"HTTPS://example.com/a?b=c", "HTTPS://example.com/a?[查询参数已隐藏]"},
      {"封面 //cdn.example.com/a.jpg?x-oss-signature=abc 回调 /api/notify?sig=1",
       "封面 //cdn.example.com/a.jpg?[查询参数已隐藏] 回调 /api/notify?[查询参数已隐藏]"},
      {"www.example.com/page?ref=1 好吗?", "www.example.com/page?[查询参数已隐藏] 好吗?"},
      {"Authorization: bearer abc.DEF_123-~+/=", "Authorization: Bearer [已隐藏]"},
      {"Authorization: Basic dXNlcjpwYXNz, next", "Authorization: Basic [已隐藏], next"},
      {"proxy-authorization=Digest abc", "proxy-authorization=Digest [已隐藏]"},
      {"authorization: abc", "authorization: [已隐藏]"},
      {"secret_key=abc sessionid=def", "secret_key=[已隐藏] sessionid=[已隐藏]"},
      {"apiKey=a1 deepseekApiKey: a2 x-api-key=a3",
       "apiKey=[已隐藏] deepseekApiKey=[已隐藏] x-api-key=[已隐藏]"},
      {"pwd=1 passwd=2 auth=3 sk=4 privateKey=5",
       "pwd=[已隐藏] passwd=[已隐藏] auth=[已隐藏] sk=[已隐藏] privateKey=[已隐藏]"},
      // Secret words inside ordinary words name nothing.
      {"author: 张三 skill=剪辑 task=1 disk: 80% TASK=2",
       "author: 张三 skill=剪辑 task=1 disk: 80% TASK=2"},
      {"token=abc123; next", "token=[已隐藏]; next"},
      {"API Key: sk-1, ok", "API Key=[已隐藏], ok"},
      // A cookie header hides whole, every cookie with it.
      {"Cookie: ttwid=1%7Cabc; msToken=xyz", "Cookie=[已隐藏]"},
      {"access_token=abc refresh_token = def", "access_token=[已隐藏] refresh_token=[已隐藏]"},
      {R"({"refresh_token": "abc", "password": "hunter2"})",
       R"({"refresh_token": "[已隐藏]", "password": "[已隐藏]"})"},
      {"max_output_tokens 8000", "max_output_tokens 8000"},
      {R"(打开 C:\Users\Alice Wang\Videos\a.mp4)", R"(打开 C:\Users\[用户]\Videos\a.mp4)"},
      {R"(d:\documents and settings\bob\x)", R"(d:\documents and settings\[用户]\x)"},
      {"/home/alice/.local/share/vosketra", "/home/[用户]/.local/share/vosketra"},
      {"/root/.local/share and /usr/share/fonts", "/[用户]/.local/share and /usr/share/fonts"},
      {"手机 13800138000，", "手机 [手机号已隐藏]，"},
      {"call +8613800138000 or 008613800138000", "call [手机号已隐藏] or [手机号已隐藏]"},
      {"电话 138 0013 8000 / 138-0013-8000", "电话 [手机号已隐藏] / [手机号已隐藏]"},
      {"全角１３８００１３８０００号", "全角[手机号已隐藏]号"},
      {"时长 100 2000 3000 帧", "时长 100 2000 3000 帧"},
      {"/Users/alice/Movies/a.mp4", "/Users/[用户]/Movies/a.mp4"},
      {"138001380001", "138001380001"},
      // Han characters are word characters: the number still stands alone.
      {"用户13800138000登录", "用户[手机号已隐藏]登录"},
      {"订单138001380001号", "订单138001380001号"},
      {"id_13800138000", "id_13800138000"},
      {"mail a.b+c@mail.example.cn now", "mail [邮箱已隐藏] now"},
      // Every e-mail address, not only the common shapes.
      {"邮箱 用户@例子.中国 与 \"a b\"@example.com", "邮箱 [邮箱已隐藏] 与 [邮箱已隐藏]"},
      {"admin@xn--fiqs8s.xn--fiqs8s ops@[10.0.0.1] a%40b.cn",
       "[邮箱已隐藏] [邮箱已隐藏] [邮箱已隐藏]"},
      {"客服 service＠shop.cn 或 bob (at) example (dot) com", "客服 [邮箱已隐藏] 或 [邮箱已隐藏]"},
      {"@主播小李 今晚 8 点见", "@主播小李 今晚 8 点见"},
      // Credentials written into a web address, whatever its scheme.
      {"拉流 https://user:pw@host/live 完成", "拉流 https://[已隐藏]@host/live 完成"},
      {"RTMP://key@push.example.com/app", "RTMP://[已隐藏]@push.example.com/app"},
      {"https://host/p/a@b", "https://host/p/a@b"},
      // Chinese names, full-width colons and JSON escaped inside a string.
      {"密码：x", "密码=[已隐藏]"},
      {"请输入登录密码：hunter2 下一步", "请输入登录密码=[已隐藏] 下一步"},
      {"password：x", "password=[已隐藏]"},
      {R"(body {\"deepseekApiKey\":\"sk-123\"})", R"(body {\"deepseekApiKey\":\"[已隐藏]\"})"},
      {"appKey=a1 ak=a2 jwt=a3 bearer: a4",
       "appKey=[已隐藏] ak=[已隐藏] jwt=[已隐藏] bearer=[已隐藏]"},
      {"verification_code=123456 AccessKeyId=AKIA1 app_id_secret_value=v",
       "verification_code=[已隐藏] AccessKeyId=[已隐藏] app_id_secret_value=[已隐藏]"},
      {"break=1 peak: 2 kayak=3 code=200 Akira=4 密码学 课程",
       "break=1 peak: 2 kayak=3 code=200 Akira=4 密码学 课程"},
      // Mobile numbers after a bare 86, and spaced with ideographic blanks.
      {"手机 8613800138000", "手机 [手机号已隐藏]"},
      {"138\u30001234\u30005678 / 86 138 0013 8000", "[手机号已隐藏] / [手机号已隐藏]"},
      {"8612345678901", "8612345678901"},
      // A home folder in a URL-encoded path.
      {"path=%2Fhome%2Falice%2F.config&x=1", "path=%2Fhome%2F[用户]%2F.config&x=1"},
      {"%2fhome%2f%E5%BC%A0%2Fa", "%2fhome%2f[用户]%2Fa"},
      {std::string("bad \xff byte"), "bad \xEF\xBF\xBD byte"},
      // The Chinese words, and "是" or "为" between word and value.
      {"密钥：sk-abc123 口令：open-sesame 令牌=abc123",
       "密钥=[已隐藏] 口令=[已隐藏] 令牌=[已隐藏]"},
      {"验证码：123456 你的密码是abc12345 请牢记", "验证码=[已隐藏] 你的密码=[已隐藏] 请牢记"},
      {"新密码为 Abc-2024", "新密码=[已隐藏]"},
      // The session cookies of the live site, and the other short names.
      {"Cookie: sessionid_ss=abc; sid_tt=def; uid_tt=ghi", "Cookie=[已隐藏]"},
      {"sessionid_ss=abc uid_tt_ss=def sid_guard=ghi",
       "sessionid_ss=[已隐藏] uid_tt_ss=[已隐藏] sid_guard=[已隐藏]"},
      {"signature=a credential=b auth_key=c passphrase=d otp=e x_sign=f",
       "signature=[已隐藏] credential=[已隐藏] auth_key=[已隐藏] passphrase=[已隐藏] otp=[已隐藏] "
       "x_sign=[已隐藏]"},
      // A signed stream address of another scheme, and one whose slashes JSON escaped.
      {"推流 rtmp://push.example.cn/live/s1?sign=abc&t=1 开始",
       "推流 rtmp://push.example.cn/live/s1?[查询参数已隐藏] 开始"},
      {R"({"flv":"https:\/\/pull.example.cn\/a.flv?sign=abc"})",
       R"({"flv":"https:\/\/pull.example.cn\/a.flv?[查询参数已隐藏])"},
      // A service key quoted bare by the service's error, masked or not.
      {"Incorrect API key provided: sk-abcdefghijklmnop1234. 请检查",
       "Incorrect API key provided: [已隐藏]. 请检查"},
      {"key sk-proj-abc123****************wxyz", "key [已隐藏]"},
      // A quoted value hides whole, blanks and all, up to its closing quote.
      {R"(passphrase="correct horse battery staple" next)", R"(passphrase="[已隐藏]" next)"},
      {R"({"password": "my pass word", "user": "a"})", R"({"password": "[已隐藏]", "user": "a"})"},
      {R"(body {\"token\": \"a b;c\"})", R"(body {\"token\": \"[已隐藏]\"})"},
      {"secret='two words' ok", "secret='[已隐藏]' ok"},
      // Names that begin with "_", as the live site's cookies do.
      {"__ac_signature=_02B4Z6wo00f01 _csrf_token=abc x__token=def",
       "__ac_signature=[已隐藏] _csrf_token=[已隐藏] x__token=[已隐藏]"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(sanitize_text(test.input), test.expected) << test.input;
  }
}

TEST(SanitizeText, KeepsOrdinaryTextThatOnlyMentionsASecretWord) {
  for (const std::string text : {
           "max_output_tokens=8000 prompt_tokens: 1200 token_count=35 max_tokens=2400",
           "用户修改了登录密码：成功",
           "请输入密码",
           "密码错误",
           "密码是否正确：未知",
           "验证码：已发送！",
           "令牌桶：已满",
           "sign_in=1 design=2 desk-top task-abcdefghijklmnopqrstuv sk-short",
       }) {
    EXPECT_EQ(sanitize_text(text), text);
  }
}

TEST(SanitizeText, HidesSecretsByKind) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      // A header that carries cookies, whatever the names of the cookies after the first.
      {"Cookie: lang=zh; odin_uid=Kx7Pq2; store_sess=Rw4Tz8", "Cookie=[已隐藏]"},
      {"SET-COOKIE: a=1; Path=/; HttpOnly", "SET-COOKIE=[已隐藏]"},
      {R"({"hdr":"cookie: a=1; b=2", "n": 1})", R"({"hdr":"cookie=[已隐藏]", "n": 1})"},
      // Token shapes with no name beside them.
      {"会话 eyJhbGciOiJIUzI1NiJ9.eyJ1aWQiOjk5MX0.c2lnbmF0dXJl 已过期", "会话 [已隐藏] 已过期"},
      {R"(pk "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN\nBgkqhkiG9w0B\n-----END PRIVATE KEY-----\n")",
       R"(pk "-----BEGIN PRIVATE KEY-----[已隐藏]\n-----END PRIVATE KEY-----\n")"},
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n\nMIIBOg==\n"
       "-----END RSA PRIVATE KEY-----\nnext line",
       "-----BEGIN RSA PRIVATE KEY-----[已隐藏]\n-----END RSA PRIVATE KEY-----\nnext line"},
      {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj", "[已隐藏]"},
      // Any name that means a secret, joined, spaced, camel case, Chinese.
      {"mchsecret=Pz3 refreshTicket: Qa9 x-session-key = Nb5 LicenseKey=L-77",
       "mchsecret=[已隐藏] refreshTicket=[已隐藏] x-session-key=[已隐藏] LicenseKey=[已隐藏]"},
      {"db_pass=Ty6 login_pwd：Df3 app key = Fg5",
       "db_pass=[已隐藏] login_pwd=[已隐藏] app key=[已隐藏]"},
      {"授权码：VX-88 密匙=Kc7 秘钥 是 Hs4 店铺口令为 Wq8",
       "授权码=[已隐藏] 密匙=[已隐藏] 秘钥=[已隐藏] 店铺口令=[已隐藏]"},
      {"私钥 = Sk20 签名=Qm22 访问凭证：Pz23 凭据: Cd19",
       "私钥=[已隐藏] 签名=[已隐藏] 访问凭证=[已隐藏] 凭据=[已隐藏]"},
      // A token written right after Chinese text, with no word boundary before it.
      {"登录态eyJhbGciOiJIUzI1NiJ9.eyJzaWQiOjF9.c2lnbmF0dXJl", "登录态[已隐藏]"},
      {"x%3Fuid%3D7%26access_token%3DMn6%26t%3D1", "x%3Fuid%3D7%26access_token=[已隐藏]%26t%3D1"},
      // A value with blanks hides up to the next field.
      {"master password: amber falcon quiet lake, next", "master password=[已隐藏], next"},
      {"secret=a b c&user=x", "secret=[已隐藏]&user=x"},
      // Command lines.
      {"mysqldump -h 127.0.0.1 -u backup -pVq8Wm shop",
       "mysqldump -h 127.0.0.1 -u backup -p[已隐藏] shop"},
      {"sshpass -p 'Rt5 Yu0' ssh seller@10.0.0.3", "sshpass -p [已隐藏] ssh seller@10.0.0.3"},
      {"curl --user ops:Zs4Xd -X POST", "curl --user [已隐藏] -X POST"},
      {"curl -u deploy:Hb6Nj https://x.cn", "curl -u [已隐藏] https://x.cn"},
      {"--api-token Kd8Jf3 --verbose", "--api-token [已隐藏] --verbose"},
      {"连接 ops:Jn7Km@db.example.cn:5432/shop", "连接 [已隐藏]@db.example.cn:5432/shop"},
      {"redis://:Wx3Ec@cache.example.cn:6379/0", "redis://[已隐藏]@cache.example.cn:6379/0"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(sanitize_text(item.input), item.expected) << item.input;
  }
}

// Secrets in the containers and spellings that lists of names miss: name and value as separate
// JSON fields, the live site's other cookies, payment and messaging keys, labels in brackets or
// with an explanation, a value on the next line, one more level of encoding, key blocks of
// other kinds and tokens whose prefix tells them.
TEST(SanitizeText, HidesSecretsInEveryContainer) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {R"({"domain": ".douyin.com", "name": "sid_ucp_v1", "value": "1.0.0-KGQx", "path": "/"})",
       R"({"domain": ".douyin.com", "name": "sid_ucp_v1", "value": "[已隐藏]", "path": "/"})"},
      // A browser's cookie hides its value whatever the cookie's name.
      {R"({"name": "fe_beat", "value": "Fx82Lq", "httpOnly": false})",
       R"({"name": "fe_beat", "value": "[已隐藏]", "httpOnly": false})"},
      {R"({"key": "shop_api_key", "value": "Pm51Qz", "enabled": true})",
       R"({"key": "shop_api_key", "value": "[已隐藏]", "enabled": true})"},
      {R"({"key": "region", "value": "cn-north-1"})",
       R"({"key": "region", "value": "cn-north-1"})"},
      {R"({\"name\":\"Cookie\",\"value\":\"sessionid=Hq73Wx\"})",
       R"({\"name\":\"Cookie\",\"value\":\"[已隐藏]\"})"},
      {R"({"name": "pin", "value": 4821})", R"({"name": "pin", "value": "[已隐藏]"})"},
      {"hmac_key=Hm61 mch_key: Mc62 encodingAESKey=Ea63 stream_key=St64 totp_seed=JBSW pin=4821",
       "hmac_key=[已隐藏] mch_key=[已隐藏] encodingAESKey=[已隐藏] stream_key=[已隐藏] "
       "totp_seed=[已隐藏] pin=[已隐藏]"},
      {"ssid_ucp_v1=Sx1 toutiao_sso_user=Tx2 n_mh=Nx3 ttwid_ss=Tw8",
       "ssid_ucp_v1=[已隐藏] toutiao_sso_user=[已隐藏] n_mh=[已隐藏] ttwid_ss=[已隐藏]"},
      {R"({"Name":"csrf_session_id","Value":"Cs7Wq2Lk9"})",
       R"({"Name":"csrf_session_id","Value":"[已隐藏]"})"},
      {"send?key=7a1b2c3d&t=1 key=room_id", "send?key=[已隐藏]&t=1 key=room_id"},
      {"推送 https://open.feishu.cn/open-apis/bot/v2/hook/3f2c9a1e-7b4d-4e8a-9c6f 失败",
       "推送 https://open.feishu.cn/open-apis/bot/v2/hook/[已隐藏] 失败"},
      {"【支付密码】：Zx81Qw 「密钥」：Mk82Pl AppSecret（应用密钥）：As83Po 【登录密码】Lg84Mn",
       "【支付密码】=[已隐藏] 「密钥」=[已隐藏] AppSecret（应用密钥）=[已隐藏] "
       "【登录密码】=[已隐藏]"},
      {"推流码：stream-7301?expire=17 PIN码：6618 安全码 = 417",
       "推流码=[已隐藏] PIN码=[已隐藏] 安全码=[已隐藏]"},
      {"登录token：Tk24AbCd", "登录token=[已隐藏]"},
      // YAML values on the next, indented line, in a JSON string and in a whole text.
      {R"(cfg "api_key:\n  sk-yaml-9988" end)", R"(cfg "api_key=[已隐藏]" end)"},
      {"password: |\n  Pw76Gh", "password=[已隐藏]"},
      {R"(token:\nnext_line=1)", R"(token:\nnext_line=1)"},
      // One more level of encoding.
      {"password%253DPw71Xc&user=a", "password=[已隐藏]&user=a"},
      {"body=%22password%22%3A%22Pw29XxYz%22", "body=%22password%22%3A%22[已隐藏]%22"},
      {R"({\\\"password\\\":\\\"Pw72Vb\\\"})", R"({\\\"password\\\":\\\"[已隐藏]\\\"})"},
      {R"(\u0022token\u0022:\u0022Tk73Nm\u0022)", R"(\u0022token\u0022:\u0022[已隐藏]\u0022)"},
      {R"(\u5bc6\u7801=Ab74Cd)", R"(\u5bc6\u7801=[已隐藏])"},
      {"%E5%AF%86%E7%A0%81%3DAb75Ef", "%E5%AF%86%E7%A0%81=[已隐藏]"},
      // Command lines.
      {"redis-cli -h 10.0.0.5 -a Rd36PwQz ping", "redis-cli -h 10.0.0.5 -a [已隐藏] ping"},
      {"docker login -u admin -p Dk41PwQz reg.cn", "docker login -u admin -p [已隐藏] reg.cn"},
      {"ffmpeg -i srt://h:9 -passphrase Srt46Q -c copy",
       "ffmpeg -i srt://h:9 -passphrase [已隐藏] -c copy"},
      // Key blocks of other kinds, a key's body on one line, and vendor tokens.
      {"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"k\"\nP2/56wAAAi4AAAA3\n"
       "---- END SSH2 ENCRYPTED PRIVATE KEY ----",
       "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----[已隐藏]\n---- END SSH2 ENCRYPTED PRIVATE KEY "
       "----"},
      {R"(ppk "Private-Lines: 1\nAAAAIBxQ9vT2\nPrivate-MAC: 8a9b0c")",
       R"(ppk "Private-Lines: 1[已隐藏]")"},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: 1\n\nlQOYBGXz\n=Ab1x\n"
       "-----END PGP PRIVATE KEY BLOCK-----",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----[已隐藏]\n-----END PGP PRIVATE KEY BLOCK-----"},
      {"私钥 MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKjMzEfYyjiWA4R4 完",
       "私钥 [已隐藏] 完"},
      {"ghp_aB3dE5fG7hJ9kL1mN3pQ5rS7tV9wX1yZ3b5 glpat-Ab12Cd34Ef56Gh78Ij90 "
       "xoxb-1234567890-AbCdEfGhIj AKIAIOSFODNN7EXAMPLE LTAI5tAbCdEf12345678",
       "[已隐藏] [已隐藏] [已隐藏] [已隐藏] [已隐藏]"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(sanitize_text(item.input), item.expected) << item.input;
  }
}

// A secret is told by its shape whatever label it wears: Chinese labels, Simplified or
// Traditional, with any separator; names that end like a credential in any container; names
// with escaped letters; key material of other kinds; tokens of more vendors. One row each.
TEST(SanitizeText, HidesASecretByItsShapeAfterAnyLabel) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      // Chinese labels: "为" before the colon, a full-width semicolon, a dash, an arrow, Chinese
      // quotation marks, brackets of its own, the next line, blanks after another field.
      {"后台密码为：Jm4Tx8Qz2W", "后台密码=[已隐藏]"},
      {"支付密码；Rk7Vn2Lp9X", "支付密码=[已隐藏]"},
      {"登录口令 — Bw5Nz8Qk3T", "登录口令 — [已隐藏]"},
      {"新秘钥→Hc3Xq7Wm2Z", "新秘钥→[已隐藏]"},
      {"推流密钥“Ty6Pq1Kz8M”", "推流密钥“[已隐藏]”"},
      {"临时口令【Ze2Wm9Qx4L】", "临时口令【[已隐藏]】"},
      {"新密码如下：\nQw8Tz3Km5R", "新密码如下：[已隐藏]"},
      {"账号 kefu02 密码 Lt6Xq2Wz9N", "账号 kefu02 密码 [已隐藏]"},
      // The next line after an ASCII colon, a full-width bar, quotation marks inside brackets.
      {"店长密码:\n9c1e4b7a2d6f8e3c", "店长密码=[已隐藏]"},
      {"会话凭证｜Vq7Tz2Km9X", "会话凭证｜[已隐藏]"},
      {"密码（“Wz3Tq8Km2L”）", "密码（[已隐藏]）"},
      // A note with an account and its password as "user / password".
      {"交接：抖店后台 kefu02 / Vy3Kq8Wz2Tm6，别外传", "交接：抖店后台 kefu02 / [已隐藏]，别外传"},
      {"資料庫密碼：Nx3Kq8Wt5Z 金鑰=Pm2Wz7Qx4T", "資料庫密碼=[已隐藏] 金鑰=[已隐藏]"},
      // English names before an arrow, a table's bar, a tab, "is".
      {"db_password => Qx7Wm2Tz9K", "db_password=[已隐藏]"},
      {"| client_secret | Km4Tx9Wq2Z |", "| client_secret | [已隐藏] |"},
      {"api_token\tWz8Qm3Tx6K", "api_token\t[已隐藏]"},
      {"the admin password is Tq5Wz2Km8X", "the admin password is [已隐藏]"},
      // An English name in Chinese text before "是", and a script's hash of settings.
      {"新的 token 是 Kq4Tz9Wm3X，别外传", "新的 token 是 [已隐藏]，别外传"},
      {"'db_password' => 'Tz8Kq3Wm5L',", "'db_password' => '[已隐藏]',"},
      // Cookie files and exports: the value goes, the cookie's name stays.
      {".douyin.com\tTRUE\t/\tTRUE\t1798761600\tsessionid_ss\t4c8e1a7f2b9d6c3e",
       ".douyin.com\tTRUE\t/\tTRUE\t1798761600\tsessionid_ss\t[已隐藏]"},
      {"Name raw: odin_tt\nContent raw: 8f2c6a1e9d4b7f3a",
       "Name raw: odin_tt\nContent raw=[已隐藏]"},
      // Key material: a connection string, a JWK's private member, an XML RSA key, an OpenVPN
      // static key, WireGuard, a signature header and a signature's v1= part.
      {"AccountName=clips;AccountKey=Zk8Wq3Tm6Lx1Rv4NbP9Hc2==;EndpointSuffix=core.windows.net",
       "AccountName=clips;AccountKey=[已隐藏];EndpointSuffix=core.windows.net"},
      {R"({"kty":"EC","x":"f83OJ3D2xF1Bg8vu","d":"Wq8Tz3Km6Lx1Rv4N"})",
       R"({"kty":"EC","x":"f83OJ3D2xF1Bg8vu","d":"[已隐藏]"})"},
      {"<RSAKeyValue><Modulus>xA7SEU</Modulus><D>Tq8Kz3Wm6Lx1Rv4NbP9Hc2==</D></RSAKeyValue>",
       "<RSAKeyValue><Modulus>xA7SEU</Modulus><D>[已隐藏]</D></RSAKeyValue>"},
      {"-----BEGIN OpenVPN Static key V1-----\n0f1e2d3c4b5a69788796a5b4c3d2e1f0\n"
       "-----END OpenVPN Static key V1-----",
       "-----BEGIN OpenVPN Static key V1-----[已隐藏]\n-----END OpenVPN Static key V1-----"},
      {"PresharedKey = Qm7Tz2Wk9Lx4Rv8NbP3Hc6Jd1Fy5GsUe0Ko2Xi7Zw4C=", "PresharedKey=[已隐藏]"},
      {"Stripe-Signature: t=1798761600,v1=ab12cd34ef56ab12cd34ef56ab12cd34",
       "Stripe-Signature: [已隐藏]"},
      {"回调 t=1798761600,v1=ab12cd34ef56ab12cd34ef56ab12cd34 到达",
       "回调 t=1798761600,[已隐藏] 到达"},
      // Other containers: XML elements and attributes, .netrc, a YAML folded scalar.
      {"<db:Password>Hq3Wz8Tm2K</db:Password>", "<db:Password>[已隐藏]</db:Password>"},
      {R"(<add key="Sms.AppSecret" value="Lw6Qz1Tk9M" />)",
       R"(<add key="Sms.AppSecret" value="[已隐藏]" />)"},
      {R"(<setting name="SmtpPassword"><value>Lq4Wz9Km2T</value></setting>)",
       R"(<setting name="SmtpPassword"><value>[已隐藏]</value></setting>)"},
      {"machine git.example.cn login bot password pw2024",
       "machine git.example.cn login bot password [已隐藏]"},
      {"app_secret: >-\n  Xk3Wq8Tm1Z\n  Rv6Nb2\nmode: live", "app_secret=[已隐藏]\nmode: live"},
      // Escaped letters in the name, three levels of "%25", a Chinese word encoded twice.
      {R"({"p\u0061ssword": "Mz4Kq9Tw2X"})", R"({"password": "[已隐藏]"})"},
      {"p&#97;ssword&#61;Lq2Wz7Tm4K", "password=[已隐藏]"},
      {"token%2525253DHx4Wq9Tm2K&x=1", "token=[已隐藏]&x=1"},
      {"password%3A%20Km2Tz7Wq4X&x=1", "password=[已隐藏]&x=1"},
      {"%25E5%25AF%2586%25E7%25A0%2581%253DKx5Wm8Tq2Z", "%25E5%25AF%2586%25E7%25A0%2581=[已隐藏]"},
      // Tokens of more vendors by their shape.
      {"商品接口 act.8e2b6d1f4a9c3e7b5d0f2a8c6e1b4d9fQz7Xk2Lm5Wn8", "商品接口 [已隐藏]"},
      {"应用 clt.3d7a1c9e5b2f8d4a6c0e1b7d3f9a5c2eWq4Tz8Km1Xn6", "应用 [已隐藏]"},
      {"ya29.a0AfH6SMBx7Kq2Wz9Tm4Lx1Rv6Nb 过期", "[已隐藏] 过期"},
      {"whsec_Lx1Rv6NbP9Hc2Jd5Fy7GsUe0", "[已隐藏]"},
      {"dop_v1_ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12", "[已隐藏]"},
      {"glsa_Rv6NbP9Hc2Jd5Fy7GsUe0Ko3Xi6Zw9Cv_ab12cd34", "[已隐藏]"},
      {"加签 SECab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12", "加签 [已隐藏]"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(sanitize_text(item.input), item.expected) << item.input;
    // The status page's log tail hides the same secret, as a setting detail or by shape.
    EXPECT_NE(consumer_diagnostics::sanitize_consumer_log_line(item.input).find("[已隐藏]"),
              std::string::npos)
        << item.input;
  }
}

// A number after a Chinese secret word that a sentence gives it (a time, a count with its
// unit, a date) is no value; a code that stands alone is.
TEST(SanitizeText, KeepsProseAfterAChineseSecretWord) {
  for (const std::string text : {
           "密码：已修改（于03:00）",
           "验证码：60 秒后重新获取",
           "验证码：5分钟内有效",
           "密码：6 位数字",
           "密码：2026-01-01 已修改",
           // A number with its unit in letters, and a range with 至 or ~.
           "验证码：60s后重新获取",
           "密码为 8 至 16 个字符",
           "密码：6~20位，区分大小写",
           "密码错误 3 次，请稍后再试",
           "令牌桶限流：已满 签名校验通过 验证码已发送",
           "token_count=3 sign_in=1 pin_memory=true random_seed=42 session_key_sha256=9f86d08",
           // A value that stands for none is no secret.
           "token=null 时跳过刷新 api_key=<未设置> password=***",
       }) {
    EXPECT_EQ(sanitize_text(text), text);
  }
  EXPECT_EQ(sanitize_text("验证码：809112 请勿泄露"), "验证码=[已隐藏] 请勿泄露");
  EXPECT_EQ(sanitize_text("password_hash=ab12cd34"), "password_hash=[已隐藏]");
}

TEST(SanitizeText, KeepsAJsonTextJson) {
  for (const std::string text : {
           R"({"refreshToken": "rt-9f8e", "expires_in": 7200})",
           R"({"a": {"client_secret":"x y z", "pwd": "p\"q"}, "usage": {"prompt_tokens": 12}})",
           R"({"密码": "Abc123", "授权码": "X-1"})",
           R"({"Cookie": "a=1; b=2", "jwt": "eyJhbGciOiJIUzI1NiJ9.eyJ1aWQiOjk5MX0.c2ln"})",
       }) {
    const std::string sanitized = sanitize_text(text);
    ASSERT_TRUE(Json::accept(sanitized)) << sanitized;
    const Json parsed = Json::parse(sanitized);
    EXPECT_EQ(parsed.dump().find("[已隐藏]") != std::string::npos, true) << sanitized;
    EXPECT_EQ(Json::parse(text).size(), parsed.size()) << sanitized;
  }
  EXPECT_EQ(sanitize_text(R"({"refreshToken": "rt-9f8e"})"), R"({"refreshToken": "[已隐藏]"})");
}

TEST(SanitizeText, KeepsOrdinaryTextsOfEveryKind) {
  for (const std::string text : {
           "用量 prompt_tokens=1834 completion_tokens=412 total_tokens=2246 max_tokens=2400",
           R"({"usage": {"prompt_tokens": 123, "cached_tokens": 40}, "max_token": 2400})",
           "密码强度检查通过",
           "口令红包活动今晚开始",
           "签名校验通过",
           "房间 room_id=7301234567890 session_id=20260101-1000-7301 开播",
           "产品 羊绒围巾 秋冬款 已锁定",
           "录制 /srv/vosketra/recordings/7301/segment_0042.mkv 完成",
           "2026-01-01 10:00:00 | WARNING | 磁盘剩余 42.5 GB 时长 00:05:00",
           "single_pass_final_render=true bypass=1 passed=3 compass: n",
           "sha256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
           "ffmpeg -i in.flv -pix_fmt yuv420p -user_agent Mozilla out.mp4",
           "令牌桶限流：已满",
           "私钥文件已加载，签名：已验证，凭证已过期",
           // Words after a secret's name with no ":" between them, which a rule that judges
           // values by their shape must leave: words, a date, an algorithm, a public key, a
           // label in brackets, a table's description, Chinese text after a header.
           "token 已刷新 the password is incorrect session 20260301 已归档",
           "签名 SHA256withRSA 密钥《使用说明》 令牌（Token）说明：用于调用接口",
           "WireGuard PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
           "| password | 登录密码，8-16 位 |",
           "Signature: 已验证 <p>今晚 8 点开播</p> machine learning 模型",
           // A model's name after an English secret word and "是" in a Chinese sentence.
           "token 是 gpt-4o-mini 的计费单位",
       }) {
    EXPECT_EQ(sanitize_text(text), text);
  }
}

// Long runs of letters in camel case (a blob, an encoded payload) have no secret in them; a name
// pattern that could split them every way would never finish.
TEST(SanitizeText, KeepsALongRunOfLettersWhole) {
  std::string run;
  while (run.size() < 4000) {
    run += "aB3cDeF9gHkey";
  }
  for (const std::string& text : {run, "x " + run + " token", run + "+/" + run}) {
    EXPECT_EQ(sanitize_text(text), text);
    EXPECT_EQ(consumer_diagnostics::sanitize_consumer_log_line(text), text);
  }
}

TEST(Sanitize, HidesWholeValuesUnderSensitiveKeysAndWalksTheRest) {
  const Json input = Json::parse(R"({
    "chat": {"api_key": "sk-1", "max_output_tokens": 8000, "model": "m"},
    "Cookies": ["a", "b"],
    "SIGNED_URL": {"x": 1},
    "urls": ["https://a.cn/x?y=1", {"secret_note": "s", "n": 5}],
    "flags": [true, null, 1.5]
  })");
  const Json expected = Json::parse(R"({
    "chat": {"api_key": "[已隐藏]", "max_output_tokens": 8000, "model": "m"},
    "Cookies": "[已隐藏]",
    "SIGNED_URL": "[已隐藏]",
    "urls": ["https://a.cn/x?[查询参数已隐藏]", {"secret_note": "[已隐藏]", "n": 5}],
    "flags": [true, null, 1.5]
  })");
  EXPECT_EQ(sanitize(input), expected);
  EXPECT_EQ(sanitize(Json("token=abc"), "tokens"), Json("[已隐藏]"));
}

// The bundle's own summary names the session by a short digest, which is no secret; settings
// stored under names of their own are hidden by their shape, cookie exports by their fields.
TEST(Sanitize, KeepsDigestsAndHidesSettingsBySecretShapeAndPairs) {
  const Json input = Json::parse(R"({
    "account_identity": {"authenticated": true, "user_id_sha256": "3c9a1f0e7b2d4a61",
                         "session_key_sha256": "9f86d081884c7d65"},
    "shop": {"wx_mch": "Mq7Tz2Kp9Lw4Xc8Vb1Nd", "feishu_hook": "ghp_aB3dE5fG7hJ9kL1mN3pQ5rS7tV9wX1yZ3b5",
             "model": "Doubao-Seed-1.6-thinking", "folder": "/home/alice/Videos",
             "release_sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
             "room": "7301234567890", "session": "S20260301-0042",
             "obs_stream": "live_7301_Rk9Tz2Mq5Xn8", "mch_v3": "0A1B2C3D4E5F6A7B8C9D0E1F2A3B4C5D",
             "note": "sha1=da39a3ee5e6b4b0d3255bfef95601890afd80709", "tpl": "SMS_123456"},
    "exported": [{"name": "ttreq", "value": "1$abc", "domain": ".douyin.com"},
                       {"key": "mode", "value": "night"}]
  })");
  const Json sanitized = sanitize(input);
  EXPECT_EQ(sanitized["account_identity"], input["account_identity"]);
  EXPECT_EQ(sanitized["shop"]["wx_mch"], "[已隐藏]");
  for (const std::string key : {"feishu_hook", "obs_stream", "mch_v3"}) {
    EXPECT_EQ(sanitized["shop"][key], "[已隐藏]") << key;
  }
  for (const std::string key : {"model", "release_sha256", "room", "session", "note", "tpl"}) {
    EXPECT_EQ(sanitized["shop"][key], input["shop"][key]) << key;
  }
  EXPECT_EQ(sanitized["shop"]["folder"], "/home/[用户]/Videos");
  EXPECT_EQ(sanitized["exported"][0]["value"], "[已隐藏]");
  EXPECT_EQ(sanitized["exported"][1]["value"], "night");
  const std::vector<std::string> values = secret_values(input);
  EXPECT_NE(std::find(values.begin(), values.end(), "Mq7Tz2Kp9Lw4Xc8Vb1Nd"), values.end());
  EXPECT_NE(std::find(values.begin(), values.end(), "1$abc"), values.end());
  EXPECT_FALSE(is_sensitive_key("session_key_sha256"));
  EXPECT_TRUE(is_sensitive_key("password_sha256"));
}

// Settings under names of the seller's own are judged by their shape: a base64 key is no path
// though it starts with "/", a session id of 32 hex digits is no digest unless its name says so,
// a generated password keeps its signs, a user goes with a secret, a note holds a labelled one.
TEST(Sanitize, HidesSettingsOfTheSellersOwnNamesByShape) {
  const Json input = Json::parse(R"({
    "cdn_blob": "/Qx7Wm2Tz9Kb4Nc8Rd1Lf5Hg3Jy6Pe+Ua0Ko=",
    "shop_session": "7d2f9a4c1e8b6d3f0a5c9e2b7d4f1a8c",
    "backup_login": "Wq4!Tz8#Km2@Lx6$",
    "uploader": "ops:Hv5Kq9Tz2Wm7Lx3N",
    "memo": "交接：后台密码 Rz6Kq2Wm9Tx4 已改",
    "file_md5": "0cc175b9c0f1b6a831c399e269772661",
    "folder": "/srv/vosketra/recordings",
    "model_name": "Qwen2.5-72B-Instruct",
    "date_format": "%Y-%m-%d %H:%M:%S",
    "slogan": "好物不贵！今晚8点见~",
    "watermark": "正品@羊绒小店"
  })");
  const Json sanitized = sanitize(input);
  for (const std::string key : {"cdn_blob", "shop_session", "backup_login", "uploader"}) {
    EXPECT_EQ(sanitized[key], "[已隐藏]") << key;
  }
  EXPECT_EQ(sanitized["memo"], "交接：后台密码 [已隐藏] 已改");
  for (const std::string key :
       {"file_md5", "folder", "model_name", "date_format", "slogan", "watermark"}) {
    EXPECT_EQ(sanitized[key], input[key]) << key;
  }
  const std::vector<std::string> values = secret_values(input);
  EXPECT_NE(std::find(values.begin(), values.end(), "7d2f9a4c1e8b6d3f0a5c9e2b7d4f1a8c"),
            values.end());
  EXPECT_EQ(std::find(values.begin(), values.end(), "0cc175b9c0f1b6a831c399e269772661"),
            values.end());
}

TEST(IsSensitiveKey, MatchesSecretWordsAsWordsButNotNamesThatCountOrHoldThem) {
  for (const std::string key :
       {"apiKey", "deepseekApiKey", "accessKey", "privateKey", "x-api-key", "apikey_list", "passwd",
        "pwd", "auth", "sessionid", "sk", "SK", "user.pwd", "Secret Key", "api_key", "mstoken"}) {
    EXPECT_TRUE(is_sensitive_key(key)) << key;
  }
  for (const std::string key :
       {"appKey", "ak", "jwt", "bearer", "verification_code", "AccessKeyId", "密码", "登录密码"}) {
    EXPECT_TRUE(is_sensitive_key(key)) << key;
  }
  // The other names of keys, signatures and codes, the live site's session cookies, plurals,
  // and a secret word written together with what comes before it.
  for (const std::string key :
       {"access_token", "refresh_token",  "secret_note",  "SIGNED_URL",  "X-Bogus",
        "auth_key",     "passphrase",     "otp",          "sign",        "signature",
        "credential",   "webhook_secret", "密钥",         "验证码",      "sessionid_ss",
        "sid_tt",       "uid_tt",         "tokens",       "Cookies",     "api_keys",
        "credentials",  "accesstoken",    "clientsecret", "dbpassword",  "appsecret",
        "session_key",  "ticket",         "d_ticket",     "license_key", "pass",
        "秘钥",         "密匙",           "授权码",       "login_pass",  "SMTP授权码"}) {
    EXPECT_TRUE(is_sensitive_key(key)) << key;
  }
  for (const auto part : SENSITIVE_KEY_PARTS) {
    EXPECT_TRUE(is_sensitive_key(part)) << part;
  }
  // Short and run-together spellings, a cookie export's value, connection and tunnel keys.
  for (const std::string key : {"db_pw", "adminpwd", "userpass", "Content raw", "AccountKey",
                                "PresharedKey", "JSESSIONID", "PHPSESSID", "金鑰", "密碼"}) {
    EXPECT_TRUE(is_sensitive_key(key)) << key;
  }
  // Only free text makes a session or a sig a secret, and only by its value's shape.
  for (const std::string key : {"session", "upload_sig", "public_key", "Name raw"}) {
    EXPECT_FALSE(is_sensitive_key(key)) << key;
  }
  for (const std::string key :
       {"author",  "authority",  "skill",      "task",   "disk",   "risk_keywords",
        "session", "session_id", "keyword",    "model",  "monkey", "break",
        "kayak",   "code",       "error_code", "密码学", "",       "single_pass_final_render",
        "bypass",  "passed"}) {
    EXPECT_FALSE(is_sensitive_key(key)) << key;
  }
  // Names that count or bound something hold numbers, and a longer word that begins with a
  // secret word, or a key that is no secret key, names none.
  for (const std::string key :
       {"max_output_tokens", "prompt_tokens", "completion_tokens", "total_tokens", "token_count",
        "maxTokens", "password_min_length", "tokenizer", "passwordless", "product_key",
        "idempotency_key", "cached_tokens", "reasoning_tokens", "inputTokens"}) {
    EXPECT_FALSE(is_sensitive_key(key)) << key;
  }
  // A model's usage counts only tokens: beside any other secret word, or a single token, the
  // word names whose key or token it is.
  for (const std::string key : {"input_api_key", "output_secret", "cached_access_token",
                                "prompt_password", "cached_token", "completion_signature"}) {
    EXPECT_TRUE(is_sensitive_key(key)) << key;
  }
}

TEST(SecretValues, CollectsEveryTextUnderASensitiveKeyAtAnyDepth) {
  const Json config = Json::parse(R"({
    "analysis": {"api_key": " sk-analysis-1 ", "model": "m", "max_output_tokens": 2400},
    "webhook": {"url": "https://hooks.example.cn/x", "secret": "hook-secret"},
    "credentials": {"deepseek": "ds-key", "list": ["a1", {"b": "b1"}], "n": 5},
    "anchors": [{"name": "主播", "cookie": "sid_tt=abc"}],
    "password": 12345678
  })");
  EXPECT_EQ(secret_values(config), (std::vector<std::string>{"sk-analysis-1", "hook-secret",
                                                             "ds-key", "a1", "b1", "sid_tt=abc"}));
  EXPECT_EQ(secret_values(Json("tok"), "token"), (std::vector<std::string>{"tok"}));
  EXPECT_TRUE(secret_values(Json("x"), "model").empty());
}

// A document built in memory, not parsed, can be as deep as its builder likes: the walks stop
// where a parsed document must, hide what lies below and never reach the end of the stack.
TEST(Sanitize, ADocumentBuiltDeeperThanAnyParsedOneIsWalkedWithinTheLimit) {
  Json deep = Json::object();
  deep["note"] = "token=deep-secret";
  for (int level = 0; level < 100'000; ++level) {
    Json outer = Json::object();
    outer["next"] = std::move(deep);
    deep = std::move(outer);
  }
  const Json sanitized = sanitize(deep);
  const Json* at = &sanitized;
  int depth = 0;
  while (at->is_object()) {
    at = &(*at)["next"];
    ++depth;
  }
  EXPECT_EQ(depth, json_text::kMaxDepth + 1);
  EXPECT_EQ(*at, Json(std::string(kHidden)));
  Json holder = Json::object();
  holder["password"] = "kept-1";
  holder["deep"] = std::move(deep);
  EXPECT_EQ(secret_values(holder), std::vector<std::string>{"kept-1"});
}

// A record shown in the status has its texts made as a logged outside text is: a start of it
// is read by the rules, the rest never.
TEST(Sanitize, AShownRecordsHugeTextsCostWhatShortOnesCost) {
  std::string huge = "刷新失败 password=hunter2-secret ";
  while (huge.size() < 4'000'000) {
    huge += "直播源检测失败 https://live.example.cn/room?token=abc ";
  }
  const Json shown = sanitize_shown(Json{{"last_error", huge}, {"n", 1}, {"list", {huge}}});
  const std::string text = shown["last_error"].get<std::string>();
  EXPECT_EQ(text, sanitize_outside_text(huge));
  EXPECT_TRUE(text.starts_with("刷新失败 password=[已隐藏] 直播源检测失败")) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("…"));
  EXPECT_EQ(shown["list"][0], shown["last_error"]);
  EXPECT_EQ(shown["n"], 1);
  EXPECT_EQ(sanitize_shown(Json{{"api_key", "k"}, {"short", "ok"}}),
            (Json{{"api_key", "[已隐藏]"}, {"short", "ok"}}));
}

}  // namespace
}  // namespace vosketra::support_sanitizer
