/*
 * Exercises minisign key and signature handling, from parsing the text to verifying a message.
 * Most tests let a TestSigner produce key and signature files and pass them to verify_error, which
 * parses both, verifies the message and turns a refusal into its text, so one string comparison
 * tells success from each kind of failure. Malformed input is checked by exception type instead.
 * The last test works on fixture files read from disk and mixes parts of two genuine signatures.
 */
#include "desktop/shell/minisign.hpp"

#include <gtest/gtest.h>

#include "shell/test_signer.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::testing {
namespace {

namespace minisign = shell::minisign;

// An empty result means that nothing was thrown. Parse failures come back as text too, so callers
// compare the exact message to know which check refused. Exceptions of other types pass through
// and fail the calling test.
std::string verify_error(const std::string& public_key_file, const std::string& signature_file,
                         std::string_view message) {
  try {
    minisign::verify(minisign::parse_public_key(public_key_file),
                     minisign::parse_signature(signature_file), message);
  } catch (const minisign::MinisignError& error) {
    return error.what();
  }
  return "";
}

TEST(Minisign, BothSignatureFormsHoldForTheSignedBytesOnly) {
  const TestSigner signer;
  const std::string message = "installer bytes \x7f\x00\x01 end";
  for (const bool prehashed : {true, false}) {
    const std::string signature = signer.signature_file(message, prehashed);
    EXPECT_EQ(minisign::parse_signature(signature).prehashed, prehashed);
    EXPECT_EQ(verify_error(signer.public_key_file(), signature, message), "") << prehashed;
    // The extra byte leaves both files well-formed, so the refusal comes from the signature check
    // and not from parsing.
    EXPECT_EQ(verify_error(signer.public_key_file(), signature, message + "x"), "签名校验失败");
  }
}

TEST(Minisign, TheKeyIdTheKeyAndTheTrustedCommentMustAllMatch) {
  const TestSigner signer;
  const TestSigner same_id_other_key;  // same key id, different key
  const TestSigner other_id(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  const std::string message = "payload";
  const std::string signature = signer.signature_file(message);

  EXPECT_EQ(verify_error(same_id_other_key.public_key_file(), signature, message), "签名校验失败");
  EXPECT_EQ(verify_error(other_id.public_key_file(), signature, message),
            "签名的密钥编号与公钥不符");

  std::string edited_comment = signature;
  const size_t at = edited_comment.find("file:update");
  // Both strings are 11 characters long, so the layout of the file stays as it was. The message
  // signature still holds, and the separate error text shows that the comment has a signature of
  // its own.
  edited_comment.replace(at, 11, "file:other!");
  EXPECT_EQ(verify_error(signer.public_key_file(), edited_comment, message),
            "可信注释的签名校验失败");
}

TEST(Minisign, SettingsCarryBase64OfTheFilesAndCrLfLinesRead) {
  const TestSigner signer;
  const std::string message = "m";
  const auto key = minisign::decode_public_key(signer.public_key_setting());
  const auto signature = minisign::decode_signature(signer.signature_setting(message));
  EXPECT_NO_THROW(minisign::verify(key, signature, message));

  std::string crlf;
  for (const char ch : signer.signature_file(message)) {
    crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  }
  EXPECT_EQ(verify_error(signer.public_key_file(), crlf, message), "");
  // The key line alone is a key too.
  const std::string file = signer.public_key_file();
  // Skips the comment line. Were there no newline, npos + 1 would wrap to 0 and the whole text
  // would be kept.
  const std::string key_line = file.substr(file.find('\n') + 1);
  EXPECT_NO_THROW(minisign::parse_public_key(key_line));
}

TEST(Minisign, MalformedKeysAndSignaturesAreRefused) {
  const TestSigner signer;
  const std::string signature = signer.signature_file("m");
  // The last case decodes to 2 + 40 = 42 bytes, the size of a real key, so its length does not
  // give it away as that of "Ed123" does; the leading letters must be checked.
  for (const std::string& key :
       {std::string(""), std::string("untrusted comment: x\n"),
        std::string("untrusted comment: x\nnot base64!\n"),
        std::string("untrusted comment: x\n") + base64_encode("Ed123") + "\n",
        std::string("untrusted comment: x\n") +
            base64_encode(std::string("Xx") + std::string(40, 'a')) + "\n"}) {
    EXPECT_THROW(minisign::parse_public_key(key), minisign::MinisignError) << key;
  }
  // The search runs from the end because "untrusted comment" also contains "trusted comment"; a
  // search from the front would stop inside the first line.
  const std::string lines_only = signature.substr(0, signature.rfind("trusted comment"));
  for (const std::string& text :
       {std::string(""), lines_only, std::string("a\nb\nc\nd\n"),
        std::string("untrusted comment: x\n") + base64_encode(std::string(74, 'Z')) +
            "\ntrusted comment: t\n" + base64_encode(std::string(64, 'a')) + "\n"}) {
    EXPECT_THROW(minisign::parse_signature(text), minisign::MinisignError) << text;
  }
  // Three characters are no full group of four, and padding may not stand before a data character.
  // The valid inputs below have zero, one and two padding characters and give three, two and one
  // bytes.
  EXPECT_THROW(minisign::base64_decode("abc"), minisign::MinisignError);
  EXPECT_THROW(minisign::base64_decode("ab=c"), minisign::MinisignError);
  EXPECT_EQ(minisign::base64_decode("YWJj"), "abc");
  EXPECT_EQ(minisign::base64_decode("YWI="), "ab");
  EXPECT_EQ(minisign::base64_decode("YQ=="), "a");
}

TEST(Minisign, FilesOfTheMinisignToolVerify) {
  const std::filesystem::path fixtures = VOSKETRA_MINISIGN_FIXTURES;
  const std::string key = read_file(fixtures / "release.pub");
  const std::string payload = read_file(fixtures / "payload.sh");
  const std::string prehashed = read_file(fixtures / "payload.sh.minisig");
  const std::string legacy = read_file(fixtures / "payload.sh.legacy.minisig");
  EXPECT_TRUE(minisign::parse_signature(prehashed).prehashed);
  EXPECT_FALSE(minisign::parse_signature(legacy).prehashed);
  EXPECT_EQ(minisign::parse_signature(prehashed).trusted_comment, "Vosketra 1.2.0 fixture");
  EXPECT_EQ(verify_error(key, prehashed, payload), "");
  EXPECT_EQ(verify_error(key, legacy, payload), "");
  EXPECT_EQ(verify_error(key, prehashed, payload + " "), "签名校验失败");
  EXPECT_EQ(verify_error(key, legacy, payload + " "), "签名校验失败");
  // One file's signature line under the other's trusted comment.
  std::string swapped = prehashed;
  // The leading newline keeps the search from matching inside "untrusted comment". Both halves are
  // genuine, so the refusal shows that the comment's signature is tied to the signature line above
  // it.
  swapped.replace(swapped.find("\ntrusted comment: "), std::string::npos,
                  legacy.substr(legacy.find("\ntrusted comment: ")));
  EXPECT_EQ(verify_error(key, swapped, payload), "可信注释的签名校验失败");
  const TestSigner ours;
  EXPECT_EQ(verify_error(ours.public_key_file(), prehashed, payload), "签名的密钥编号与公钥不符");
}

}  // namespace
}  // namespace vosketra::testing
