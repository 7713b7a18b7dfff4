/*
 * Checks the application's built-in context: identity and window settings, the compressed assets
 * with their fallback page, the content security policy and the command permissions. Asset tests
 * first call lookup, which yields an optional entry, then decompress to get its bytes. The policy
 * test joins these parts by hashing the script that the page names and comparing the result with
 * script_hash.
 */
#include "desktop/context/app_context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "desktop/context/asset_table.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::context {
namespace {

// A 32-byte digest encodes to 44 characters, and EVP_EncodeBlock adds a terminating zero, so 64
// bytes suffice and the cast to a C string ends correctly.
std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return reinterpret_cast<char*>(encoded);
}

TEST(AppContext, IdentityAndWindow) {
  EXPECT_EQ(identity().product_name, "Vosketra");
  EXPECT_EQ(identity().version, "1.1.1");
  EXPECT_EQ(identity().identifier, "com.ostrak.vosketra");
  EXPECT_EQ(main_window().label, "main");
  EXPECT_EQ(main_window().title, "Vosketra");
  EXPECT_EQ(main_window().width, 1320);
  EXPECT_EQ(main_window().height, 860);
  EXPECT_EQ(main_window().min_width, 800);
  EXPECT_EQ(main_window().min_height, 600);
  EXPECT_TRUE(updater_settings().endpoints.empty());
  EXPECT_TRUE(updater_settings().pubkey.empty());
  EXPECT_EQ(updater_settings().install_mode, "passive");
}

TEST(AssetTable, EveryEntryDecompressesToItsSizeAndUnknownPathsFallBackToThePage) {
  // With an empty table the loop below would pass without checking anything.
  ASSERT_FALSE(assets().empty());
  for (const auto& asset : assets()) {
    EXPECT_EQ(decompress(asset).size(), asset.size) << asset.path;
  }
  const auto page = lookup("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->mime_type, "text/html");
  const std::string html = decompress(*page);
  EXPECT_EQ(html.find("<script>"), std::string::npos) << "the page has no inline script";
  for (const char* unknown : {"/", "", "/review", "/review/", "/nowhere/deep"}) {
    const auto fallback = lookup(unknown);
    ASSERT_TRUE(fallback.has_value()) << unknown;
    EXPECT_EQ(fallback->path, "/index.html") << unknown;
  }
  EXPECT_EQ(lookup("/index")->path, "/index.html");  // ".html" appended
}

TEST(AssetTable, ThePolicyCarriesTheHashOfTheServedApplicationScript) {
  const auto page = decompress(*lookup("/index.html"));
  // The search starts at the script tag so that an earlier src attribute is not picked up; 5 is
  // the length of src=" including the quote.
  const auto start = page.find("src=\"", page.find("<script")) + 5;
  std::string script_path = page.substr(start, page.find('"', start) - start);
  if (script_path.starts_with("./")) {
    script_path.erase(0, 1);  // relative to the page root, as the browser resolves it
  }
  const auto script = lookup(script_path);
  ASSERT_TRUE(script.has_value());
  // Unknown paths fall back to the page, so a value alone proves nothing; equal paths show that
  // the script itself was found and index.html is not being hashed.
  ASSERT_EQ(script->path, script_path);
  EXPECT_EQ(script_hash(), "'sha256-" + sha256_base64(decompress(*script)) + "'");
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; img-src 'self' asset: data:; "
            "media-src 'self' asset: http://127.0.0.1:*; connect-src ipc: http://ipc.localhost; "
            "style-src 'self'; script-src 'self' " +
                std::string(script_hash()));
}

TEST(Permissions, TheGrantResolvesToTheCoreDefaultsAndTheFolderDialogOnly) {
  // Exact counts make the test fail when a grant is added or removed, even for a command not named
  // below.
  EXPECT_EQ(allowed_plugin_commands().size(), 93u);
  EXPECT_EQ(granted_permissions().size(), 10u);
  for (const char* allowed : {"plugin:dialog|open", "plugin:app|version", "plugin:window|title",
                              "plugin:event|listen", "backend_status", "set_media_root"}) {
    EXPECT_TRUE(is_command_permitted(allowed)) << allowed;
  }
  // Some of these share a plugin with an allowed command: dialog open is granted while dialog save
  // is not, so permission is decided per command, not per plugin.
  for (const char* refused :
       {"plugin:dialog|message", "plugin:dialog|save", "plugin:dialog|ask", "plugin:updater|check",
        "plugin:updater|download_and_install", "plugin:window|close", "plugin:shell|open"}) {
    EXPECT_FALSE(is_command_permitted(refused)) << refused;
  }
}

}  // namespace
}  // namespace vosketra::context
