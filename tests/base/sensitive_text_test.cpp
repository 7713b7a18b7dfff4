#include "base/sensitive_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vosketra::sensitive_text {
namespace {

TEST(HideValues, HidesKnownValuesOfEightCharactersOrMore) {
  const struct {
    std::vector<std::string> values;
    std::string text;
    std::string expected;
  } cases[] = {
      {{"abcdefgh"}, "token abcdefgh, again abcdefgh", "token [已隐藏], again [已隐藏]"},
      {{"abcdefghijkl"}, "xabcdefghijkly", "x[已隐藏]y"},
      // Shorter values would hide ordinary words; eight bytes of Han are three characters.
      {{"abcdefg"}, "code abcdefg", "code abcdefg"},
      {{"密码密码"}, "改密码密码", "改密码密码"},
      {{"密码密码密码密码"}, "是密码密码密码密码", "是[已隐藏]"},
      // A value inside a longer one leaves nothing of the longer behind.
      {{"abcdefgh", "abcdefgh-ijkl"}, "key abcdefgh-ijkl", "key [已隐藏]"},
      {{"abcdefgh-ijkl", "xyzabcdefgh"}, "key xyzabcdefgh-ijkl", "key [已隐藏]"},
      {{"aaaaaaaa"}, "a" + std::string(20, 'a') + "b", "[已隐藏]b"},
      // Values that only touch stay two.
      {{"abcdefgh", "ijklmnop"}, "abcdefghijklmnop abcdefgh", "[已隐藏][已隐藏] [已隐藏]"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(hide_values(item.text, item.values), item.expected) << item.text;
  }
}

TEST(EncodedForms, HideAConfiguredValueInEveryEncodingATextCarries) {
  const std::string secret = "Shop/Secret+2026 key";
  std::vector<std::string> forms = encoded_forms(secret);
  EXPECT_EQ(forms.front(), secret);
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"json " + std::string(R"(Shop\/Secret+2026 key)"), "Secret"},
      {"url Shop%2FSecret%2B2026%20key&x=1", "Secret"},
      {"url Shop%2fSecret%2b2026%20key", "Secret"},
      {"form Shop%2FSecret%2B2026+key", "Secret"},
      {"b64 U2hvcC9TZWNyZXQrMjAyNiBrZXk=", "U2hvcC9TZWNyZXQrMjAyNiBrZXk"},
      // Inside a longer base64 text, at each offset: "ops:", "op:" and "o:" before it.
      {"basic b3BzOlNob3AvU2VjcmV0KzIwMjYga2V5", "U2VjcmV0"},
      {"basic b3A6U2hvcC9TZWNyZXQrMjAyNiBrZXk=", "U2VjcmV0"},
      {"basic bzpTaG9wL1NlY3JldCsyMDI2IGtleQ==", "NlY3JldCsyMDI2"},
  };
  for (const auto& item : cases) {
    const std::string hidden = hide_values(item.text, forms);
    EXPECT_EQ(hidden.find(item.shown), std::string::npos) << item.text << " -> " << hidden;
    EXPECT_NE(hidden.find("[已隐藏]"), std::string::npos) << item.text;
  }
  EXPECT_EQ(hide_values("ordinary U2hvcA== text", forms), "ordinary U2hvcA== text");
}

// Secrets no label joins to their name, one row per kind, beside ordinary texts with numbers,
// times, prices and secret words that must read as they were written.
TEST(HideSecrets, FindsAValueWhereItIsAndLeavesOrdinaryTextAlone) {
  const struct {
    std::string text;
    std::string secret;  // empty: the text stays as it is
  } cases[] = {
      {"直播后台密码～ZMPrNW^10474IqD", "ZMPrNW^10474IqD"},
      {"直播后台密码·BvGVPc!03692RzY", "BvGVPc!03692RzY"},
      {"直播后台密码‐ZNhsbv!78142XGP", "ZNhsbv!78142XGP"},
      {"密 码：jBFWQI^44041oRD", "jBFWQI^44041oRD"},
      {"账密 anchor01 Zsb0wrS1gn", "Zsb0wrS1gn"},
      {"应用密钥(AppSecret)：Tq9Lm2Vb7Rt4Wz3K", "Tq9Lm2Vb7Rt4Wz3K"},
      {"证书私钥(base64)：TWFueSBoYW5kcyBtYWtlIGxpZ2h0", "TWFueSBoYW5kcyBtYWtlIGxpZ2h0"},
      {"API Key [prod]: Qp7Zx2Lm9Vb4Rt8W", "Qp7Zx2Lm9Vb4Rt8W"},
      {"后台密码我改成umsMNO%42658Pja了", "umsMNO%42658Pja"},
      {"把 token 换成 Hs8Kq3Zm7Vb2Xw5R 再试", "Hs8Kq3Zm7Vb2Xw5R"},
      {"the api key we got yesterday was FvxKk1ODJqZ0npsQ8GVzX7LT", "FvxKk1ODJqZ0npsQ8GVzX7LT"},
      {"登录密码：\n\nxZUcJg^84206DDQ", "xZUcJg^84206DDQ"},
      {"API_KEY=\\\n  Np23s8MeYM5WRpJkvasewf04qjEwrcja", "Np23s8MeYM5WRpJkvasewf04qjEwrcja"},
      {"secrets:\n  webhook: sK0lSGEAmXb2mG7dzbpeD4hwEsRECj", "sK0lSGEAmXb2mG7dzbpeD4hwEsRECj"},
      {"auth:\n  credentials:\n    - 3FnF1obkLrs7GLXLM46zUdQDu5KmJA",
       "3FnF1obkLrs7GLXLM46zUdQDu5KmJA"},
      {"eyJhbGciOiJIUzI1NiJ9.\neyJzdWIiOiIxMjM0NTY3ODkwIn0.\nSflKxwRJSMeKKF2QT4fwpMeJf36",
       "SflKxwRJSMeKKF2QT4fwpMeJf36"},
      {R"({"key": "api_secret", "val": "PZstbQgvltTqjhGBBxnUShBUGBhfGj"})",
       "PZstbQgvltTqjhGBBxnUShBUGBhfGj"},
      {R"(<password><![CDATA[Lk9#mP2$vQ7x]]></password>)", "Lk9#mP2$vQ7x"},
      {"Pass Word = Ab3$kd9Lq2Zx", "Ab3$kd9Lq2Zx"},
      {"db.local:5432:shop:postgres:Vq8#Lm2Zx7", "Vq8#Lm2Zx7"},
      {R"(net use \\nas\share Vq8#Lm2Zx7 /user:admin)", "Vq8#Lm2Zx7"},
      {R"(net use Z: \\srv\share 8fCOX4WUxUZShDH4WS /user:admin)", "8fCOX4WUxUZShDH4WS"},
      {R"(net use * \\srv\share Vq8#Lm2Zx7)", "Vq8#Lm2Zx7"},
      {"zip -P ovJk6iUGvp9Kjo3pWE out.zip a.txt", "ovJk6iUGvp9Kjo3pWE"},
      {"openssl enc -aes256 -k cvfmcvBv2HkqBXW6VX -in a", "cvfmcvBv2HkqBXW6VX"},
      {R"(p\x61ssword=wpZ8XB35Jl4fCOBqCy)", "wpZ8XB35Jl4fCOBqCy"},
      {"ｐａｓｓｗｏｒｄ＝1tJCImeTvKT3d4IrQW", "1tJCImeTvKT3d4IrQW"},
      {"ｔｏｋｅｎ：p14ut3pY9greSSZPfF", "p14ut3pY9greSSZPfF"},
      {"ＡＰＩ＿ＫＥＹ＝NU28TVZ7Iwl1kbtouy", "NU28TVZ7Iwl1kbtouy"},
      {"API 密钥如下\n\nLB1Z6U8guk6eSDzrKb", "LB1Z6U8guk6eSDzrKb"},
      {"secret:\n  # 生产环境\n  KkldmBX3JmzonbAva7", "KkldmBX3JmzonbAva7"},
      {"requirepass Vq8#Lm2Zx7Kd", "Vq8#Lm2Zx7Kd"},
      {"7z x a.7z -pXehwBq^54594XUA", "XehwBq^54594XUA"},
      {"ASIAXQQVYFKFDDU5IWVO 6lkh0o8Raxkz4C1xff8c785tiZ/wXrFnOLkbAXTm",
       "6lkh0o8Raxkz4C1xff8c785tiZ/wXrFnOLkbAXTm"},
      {"pulled with dckr_pat_Ab3dE5fG7hJ9kL1mN3pQ5rS", "dckr_pat_Ab3dE5fG7hJ9kL1mN3pQ5rS"},
      {"vault says hvs.CAESIJzQ8vLm2Xq9Zr7Tb4Wk", "hvs.CAESIJzQ8vLm2Xq9Zr7Tb4Wk"},
      {"grafana eyJrIjoiT0tTcG1pUlY2RnVKZTFVaDFsNFZXdE9ZV",
       "eyJrIjoiT0tTcG1pUlY2RnVKZTFVaDFsNFZXdE9ZV"},
      {"パスワード：crcjWD#42846yuo", "crcjWD#42846yuo"},
      {"直播间 7382910456 已开播，当前在线 1523 人", ""},
      {"密码学讲座明天 19:00 开始，地点 3 号楼 201 室", ""},
      {"本场分析共消耗 token 12345 个，费用 0.38 元", ""},
      {"token 消耗统计：Qwen2.5-72B-Instruct 共 12000", ""},
      {"签名算法 HmacSHA256，时间戳 1716200000", ""},
      {"密码错误，请重新输入（剩余 3 次）", ""},
      {"第 1 条成片 00:01:05-00:02:30，已通过质检", ""},
      {"口令红包 8888 元，今晚 9 点开抢", ""},
      {"Token 刷新成功，有效期至 2026-05-21T10:00:00+08:00", ""},
      {"产品编号 SKU-20240520-003，规格 500ml×2", ""},
      {"ＯＫ，ＶＩＰ专享价 ¥199，型号 ＸＲ－２０００", ""},
      {"zip 包 3 个，openssl 版本 3.0.2，net use 已断开", ""},
      {"解压密钥如下：\n\n1. 打开 App\n2. 点我的", ""},
  };
  for (const auto& item : cases) {
    const std::string hidden = hide_secrets(item.text);
    if (item.secret.empty()) {
      EXPECT_EQ(hidden, item.text);
    } else {
      EXPECT_EQ(hidden.find(item.secret), std::string::npos) << item.text << " -> " << hidden;
      EXPECT_NE(hidden.find("[已隐藏]"), std::string::npos) << item.text;
    }
  }
}

TEST(HideKeyBlocks, HidesTheBodyOfAWholeBlockAndNothingAfterIt) {
  const std::string log =
      "2026-01-01 10:00:00 | ERROR | 加载 -----BEGIN OPENSSH PRIVATE KEY-----\n"
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
      "QyNTUxOQAAACBmb3JnZWQ=\n"
      "-----END OPENSSH PRIVATE KEY-----\n"
      "2026-01-01 10:00:01 | INFO | 下一行\n";
  EXPECT_EQ(hide_key_blocks(log),
            "2026-01-01 10:00:00 | ERROR | 加载 -----BEGIN OPENSSH PRIVATE KEY-----[已隐藏]\n"
            "-----END OPENSSH PRIVATE KEY-----\n"
            "2026-01-01 10:00:01 | INFO | 下一行\n");
  // Without its END line the block ends with the last line that is all base64.
  EXPECT_EQ(hide_key_blocks("-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN\n2026-01-01 | INFO | x"),
            "-----BEGIN PRIVATE KEY-----[已隐藏]\n2026-01-01 | INFO | x");
  EXPECT_EQ(hide_key_blocks("需要 -----BEGIN PRIVATE KEY----- 开头的文件"),
            "需要 -----BEGIN PRIVATE KEY----- 开头的文件");
}

}  // namespace
}  // namespace vosketra::sensitive_text
