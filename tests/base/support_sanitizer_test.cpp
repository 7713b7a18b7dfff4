#include "base/support_sanitizer.hpp"

#include <gtest/gtest.h>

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
      {"HTTPS://example.com/a?b=c", "HTTPS://example.com/a?b=c"},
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
      {"Cookie: ttwid=1%7Cabc; msToken=xyz", "Cookie=[已隐藏]; msToken=[已隐藏]"},
      {"access_token=abc refresh_token = def", "access_token=[已隐藏] refresh_token=[已隐藏]"},
      {R"({"refresh_token": "abc", "password": "hunter2"})",
       R"({"refresh_token=[已隐藏]", "password=[已隐藏]"})"},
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
      // Credentials written into a web address, whatever its scheme.
      {"拉流 https://user:pw@host/live 完成", "拉流 https://[已隐藏]@host/live 完成"},
      {"RTMP://key@push.example.com/app", "RTMP://[已隐藏]@push.example.com/app"},
      {"https://host/p/a@b", "https://host/p/a@b"},
      // Chinese names, full-width colons and JSON escaped inside a string.
      {"密码：x", "密码=[已隐藏]"},
      {"请输入登录密码：hunter2 下一步", "请输入登录密码=[已隐藏] 下一步"},
      {"password：x", "password=[已隐藏]"},
      {R"(body {\"deepseekApiKey\":\"sk-123\"})", R"(body {\"deepseekApiKey=[已隐藏]\"})"},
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
      {"Cookie: sessionid_ss=abc; sid_tt=def; uid_tt=ghi",
       "Cookie=[已隐藏]; sid_tt=[已隐藏]; uid_tt=[已隐藏]"},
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
      {R"(passphrase="correct horse battery staple" next)", R"(passphrase=[已隐藏]" next)"},
      {R"({"password": "my pass word", "user": "a"})", R"({"password=[已隐藏]", "user": "a"})"},
      {R"(body {\"token\": \"a b;c\"})", R"(body {\"token=[已隐藏]\"})"},
      {"secret='two words' ok", "secret=[已隐藏]' ok"},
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
       {"access_token", "refresh_token",  "secret_note",  "SIGNED_URL", "X-Bogus",
        "auth_key",     "passphrase",     "otp",          "sign",       "signature",
        "credential",   "webhook_secret", "密钥",         "验证码",     "sessionid_ss",
        "sid_tt",       "uid_tt",         "tokens",       "Cookies",    "api_keys",
        "credentials",  "accesstoken",    "clientsecret", "dbpassword"}) {
    EXPECT_TRUE(is_sensitive_key(key)) << key;
  }
  for (const auto part : SENSITIVE_KEY_PARTS) {
    EXPECT_TRUE(is_sensitive_key(part)) << part;
  }
  for (const std::string key :
       {"author", "authority", "skill", "task", "disk", "risk_keywords", "session", "session_id",
        "keyword", "model", "monkey", "break", "kayak", "code", "error_code", "密码学", ""}) {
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

}  // namespace
}  // namespace vosketra::support_sanitizer
