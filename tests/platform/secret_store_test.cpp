/*
 * Checks that text sealed under a purpose comes back only with the same key file, the same purpose
 * and unchanged bytes. Each test points its stores at key files in its own temporary folder. The
 * first protect makes the key, so a store that has only been constructed has nothing to open a
 * blob with.
 */
#include "vosketra/platform/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.hpp"

namespace vosketra::platform {
namespace {

using testing::TempDir;

constexpr std::string_view kPurpose = "test purpose";

TEST(SecretStore, RoundTripsTextAndBinaryAndCreatesAnOwnerOnlyKey) {
  TempDir temp;
  const SecretStore store(temp / "keys" / "secret.key");
  // The binary case passes its length, 10, because the literal starts with a zero byte and would
  // otherwise become an empty string.
  for (const std::string& plain : {std::string(), std::string("{\"账号\":\"x\"}"),
                                   std::string("\0\x01\xff binary", 10), std::string(5000, 'z')}) {
    const std::string blob = store.protect(plain, kPurpose);
    // An empty text is found at position 0 of any blob, so that case searches for a substitute.
    EXPECT_EQ(blob.find(plain.empty() ? "\x01unlikely" : plain), std::string::npos);
    EXPECT_EQ(store.unprotect(blob, kPurpose), plain);
  }
  struct stat info {};
  ASSERT_EQ(::stat(store.key_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(info.st_size, 32);
}

TEST(SecretStore, RefusesTamperedBlobsWrongKeysAndOtherPurposes) {
  TempDir temp;
  const SecretStore store(temp / "a.key");
  const std::string blob = store.protect("session text", kPurpose);
  // Flip one byte in the magic, the nonce, the ciphertext and the tag.
  for (const std::size_t offset :
       {std::size_t{0}, std::size_t{6}, std::size_t{18}, blob.size() - 1}) {
    SCOPED_TRACE(offset);
    std::string tampered = blob;
    tampered[offset] = static_cast<char>(tampered[offset] ^ 0x40);
    EXPECT_THROW(store.unprotect(tampered, kPurpose), SecretStoreError);
  }
  EXPECT_THROW(store.unprotect(blob.substr(0, 10), kPurpose), SecretStoreError);
  EXPECT_THROW(store.unprotect(blob, "another purpose"), SecretStoreError);

  const SecretStore other(temp / "b.key");
  // Without this call the next check would fail for want of a key, not because the key differs.
  other.protect("make the key", kPurpose);
  EXPECT_THROW(other.unprotect(blob, kPurpose), SecretStoreError);
  const SecretStore missing(temp / "never-created.key");
  EXPECT_THROW(missing.unprotect(blob, kPurpose), SecretStoreError);
}

TEST(SecretStore, KeepsTheFirstKeySoEarlierBlobsStayReadable) {
  TempDir temp;
  const SecretStore first(temp / "k.key");
  const std::string blob = first.protect("kept", kPurpose);
  // A second store on the same path must pick up the existing key; a new one would make the first
  // blob unreadable.
  const SecretStore second(temp / "k.key");
  second.protect("another", kPurpose);
  EXPECT_EQ(second.unprotect(blob, kPurpose), "kept");
}

}  // namespace
}  // namespace vosketra::platform
