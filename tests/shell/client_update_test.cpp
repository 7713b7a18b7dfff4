/*
 * Covers how the client finds and installs its own updates. A check asks either the package store
 * or a manifest on an update server; an install first asks the backend whether it is idle, then
 * reads the manifest, downloads the payload, verifies its signature, starts the installer and
 * calls the exit callback. SignedUpdateTest runs this for real over loopback, with two fake
 * servers and a shell script as the installer. A refused install is told by its text, and in
 * several tests also by an exit count of zero and a marker file that never appears.
 */
#include "desktop/shell/client_update.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include "fakes/fake_local_api.hpp"
#include "fakes/fake_update_server.hpp"
#include "shell/shell_test_support.hpp"
#include "shell/test_signer.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vosketra::testing {
namespace {

using shell::Json;

constexpr const char* kToken = "tok-Update-5Rk2-QQ";

TEST(ClientUpdateVersions, PartsCompareAsNumbers) {
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"1.1.1", "1.1.1", 0},   {"1.1.10", "1.1.9", 1}, {"1.2", "1.1.9", 1},
      {"1.1.1.0", "1.1.1", 0}, {"1.1.0", "1.1.1", -1}, {"2.0.0", "10.0.0", -1},
  };
  for (const auto& [left, right, expected] : cases) {
    EXPECT_EQ(shell::compare_versions(left, right), expected) << left << " vs " << right;
  }
  // An empty part, a prefix or a suffix is an error and is not read as zero, so an odd version can
  // never pass for an older or newer one.
  for (const char* bad : {"", "1..2", "v1.2", "1.2-beta", "1.x"}) {
    EXPECT_THROW(shell::compare_versions(bad, "1.0"), shell::UpdaterError) << bad;
  }
}

TEST(ClientUpdateSettings, DevelopmentOverridesOnlyInUnpackagedLocalDevRuns) {
  // Both overrides stay set for the whole test, so only the development variable and the argument
  // decide whether they are used. The argument true stands for a packaged run, which ignores them
  // even with the variable at 1.
  ScopedEnv endpoint("VOSKETRA_UPDATE_ENDPOINT", "http://127.0.0.1:9/manifest");
  ScopedEnv pubkey("VOSKETRA_UPDATE_PUBKEY", "a2V5");
  {
    ScopedEnv dev("VOSKETRA_LOCAL_DEV", "1");
    EXPECT_EQ(shell::effective_updater_settings(false).endpoints,
              std::vector<std::string>{"http://127.0.0.1:9/manifest"});
    EXPECT_EQ(shell::effective_updater_settings(false).pubkey, "a2V5");
    EXPECT_TRUE(shell::effective_updater_settings(false).allow_loopback_http);
    EXPECT_TRUE(shell::effective_updater_settings(true).endpoints.empty());
    EXPECT_FALSE(shell::effective_updater_settings(true).allow_loopback_http);
  }
  // Only the exact value 1 switches the overrides on; unset, true and 0 all leave the settings
  // empty.
  for (const std::optional<std::string>& dev :
       {std::optional<std::string>(), std::optional<std::string>("true"),
        std::optional<std::string>("0")}) {
    ScopedEnv scoped("VOSKETRA_LOCAL_DEV", dev);
    EXPECT_TRUE(shell::effective_updater_settings(false).endpoints.empty());
    EXPECT_TRUE(shell::effective_updater_settings(false).pubkey.empty());
  }
  // With no endpoint and no key, the shipped settings cannot check a manifest at all;
  // CheckFailuresAreFinal shows the text this gives.
  const auto shipped = shell::shipped_updater_settings();
  EXPECT_TRUE(shipped.endpoints.empty());
  EXPECT_TRUE(shipped.pubkey.empty());
  EXPECT_EQ(shipped.install_mode, shell::InstallMode::passive);
  EXPECT_FALSE(shipped.allow_loopback_http);
}

// Over plain http anyone on the path could offer an older signed build as a newer version:
// release settings speak https only, redirects included; a development run may reach a
// loopback update server over http, without redirects.
TEST(ClientUpdateTransport, HttpsOnlyExceptLoopbackHttpInDevelopmentRuns) {
  shell::UpdaterSettings release;
  shell::UpdaterSettings development;
  development.allow_loopback_http = true;
  struct Case {
    std::string url;
    bool release_allowed;
    bool development_allowed;
  } cases[] = {
      {"https://updates.example/manifest", true, true},
      {"http://updates.example/manifest", false, false},
      {"http://127.0.0.1:9/manifest", false, true},
      {"http://localhost/manifest", false, true},
      {"http://[::1]:8080/manifest?x=1", false, true},
      {"http://127.0.0.1@updates.example/manifest", false, false},
      {"http://127.0.0.1:9@updates.example/manifest", false, false},
      {"http://127.0.0.1.updates.example/manifest", false, false},
      {"ftp://127.0.0.1/manifest", false, false},
      {"HTTPS://updates.example/manifest", false, false},
  };
  for (const auto& item : cases) {
    for (const auto& [settings, allowed] :
         {std::pair{&release, item.release_allowed}, {&development, item.development_allowed}}) {
      if (!allowed) {
        EXPECT_THROW(shell::update_request(*settings, item.url, std::chrono::seconds(1)),
                     shell::UpdaterError)
            << item.url;
        continue;
      }
      const shell::HttpRequest request =
          shell::update_request(*settings, item.url, std::chrono::seconds(1));
      // Loopback http is the one allowed case that is not https, and it must not follow redirects,
      // which could lead away from loopback.
      const bool secure = item.url.rfind("https://", 0) == 0;
      EXPECT_EQ(request.https_only, secure) << item.url;
      EXPECT_EQ(request.follow_redirects, secure) << item.url;
    }
  }
  using Protocols = std::pair<std::string, std::string>;
  // Reduces the result to a pair: the protocols for the request itself, then those for its
  // redirects.
  const auto protocols = [](bool https_only, const char* url) {
    shell::HttpRequest request;
    request.https_only = https_only;
    request.url = url;
    const auto allowed = shell::allowed_protocols(request);
    return Protocols{allowed.request, allowed.redirects};
  };
  EXPECT_EQ(protocols(true, "https://a/"), Protocols("https", "https"));
  // Even where http is allowed, a request that began with https may not be redirected down to
  // http.
  EXPECT_EQ(protocols(false, "https://a/"), Protocols("http,https", "https"));
  EXPECT_EQ(protocols(false, "http://127.0.0.1/"), Protocols("http,https", "http,https"));
}

TEST(ClientUpdateTransport, AnHttpsOnlyRequestNeverReachesAPlainHttpServer) {
  FakeUpdateServer server;
  server.set_manifest("{}");
  shell::CurlHttpClient client;
  shell::HttpRequest request;
  request.url = server.manifest_url();
  request.https_only = true;
  EXPECT_THROW(client.send(request), shell::HttpRequestError);
  // The exception could also come after a first exchange; the empty list shows that the server was
  // never asked.
  EXPECT_TRUE(server.requested_paths().empty());
}

class FakeStore : public shell::PackageStore {
 public:
  bool is_packaged() const override { return packaged; }
  shell::StoreUpdates pending_updates() override {
    // A set failure goes before updates, so the test can leave the earlier updates in place while
    // it runs through the failures.
    if (failure) {
      throw shell::StoreError(*failure, "scripted");
    }
    return updates;
  }
  bool packaged = true;
  shell::StoreUpdates updates;
  std::optional<shell::StoreFailure> failure;
};

TEST(ClientUpdateCheck, StoreChannelRecords) {
  FakeStore store;
  // Passed in only to show, at the end of the test, that the store channel sends no HTTP request
  // of its own.
  ScriptedHttpClient unused;
  const auto settings = shell::shipped_updater_settings();
  Json record = shell::check_client_update(store, settings, unused);
  EXPECT_EQ(record["update_available"], false);
  EXPECT_EQ(record["latest_version"], nullptr);
  EXPECT_EQ(record["store_update_count"], 0);
  EXPECT_EQ(record["message"], "当前已是 Microsoft Store 最新版");
  EXPECT_EQ(record["update_action"], "microsoft_store");
  EXPECT_EQ(record["ota_supported"], false);
  EXPECT_EQ(record["store_managed"], true);
  EXPECT_EQ(record["distribution_channel"], "microsoft_store");
  EXPECT_EQ(record["current_version"], "1.1.1");

  store.updates = {3, shell::PackageVersion{1, 2, 0, 0}};
  record = shell::check_client_update(store, settings, unused);
  EXPECT_EQ(record["store_update_count"], 3);
  // The store's version has four parts, and all four are shown, trailing zeros included.
  EXPECT_EQ(record["latest_version"], "1.2.0.0");
  EXPECT_EQ(record["update_available"], true);
  EXPECT_EQ(record["message"], "Microsoft Store 中有可用更新");

  const std::vector<std::pair<shell::StoreFailure, std::string>> failures = {
      {shell::StoreFailure::unavailable, "Microsoft Store 暂时无法检查更新"},
      {shell::StoreFailure::list_unreadable, "Microsoft Store 更新结果无效"},
      {shell::StoreFailure::version_unreadable, "Microsoft Store 更新版本无效"},
  };
  for (const auto& [failure, text] : failures) {
    store.failure = failure;
    EXPECT_EQ(shell_error_of([&] { shell::check_client_update(store, settings, unused); }), text);
  }
  EXPECT_TRUE(unused.requests.empty());
}

// Two fakes stand on the other side: api is the backend that says whether it is idle, server holds
// the manifest and the payload. The settings trust the key of signer, so a payload signed by
// another TestSigner must fail.
class SignedUpdateTest : public ::testing::Test {
 protected:
  SignedUpdateTest() {
    settings.endpoints = {server.manifest_url()};
    settings.pubkey = signer.public_key_setting();
    settings.allow_loopback_http = true;  // the fake serves plain http on loopback
    state.data_root = temp / "data";
    state.api_base_url = api.base_url();
    api.require_token(kToken);
    api.write_api_json(state.data_root, kToken);
  }

  // Publishes a payload with a signature made for exactly these bytes; prehashed chooses between
  // the signer's two forms of signature.
  void offer(const std::string& version, const std::string& payload, bool prehashed = true,
             bool declare_length = true) {
    server.set_payload("Vosketra-update.bin", payload, declare_length);
    offer_signed(version, payload, signer.signature_setting(payload, prehashed));
  }
  // Takes the signature as it is given, so a test can publish a payload together with a signature
  // that does not fit it.
  void offer_signed(const std::string& version, const std::string& payload,
                    const std::string& signature) {
    server.set_payload("Vosketra-update.bin", payload);
    server.set_manifest(Json{
        {"version", version},
        {"url", server.base_url() + "/Vosketra-update.bin"},
        {"signature",
         signature}}.dump());
  }

  // The script writes its own path and its arguments, one per line, to a .part file and then
  // renames it. A test that sees the marker therefore sees it complete. The path stands in single
  // quotes in the script, so it must not contain one.
  std::string marker_script() const {
    return "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + marker.string() + ".part'\nmv '" +
           marker.string() + ".part' '" + marker.string() + "'\n";
  }

  // Runs one install with the current settings. Events pile up over several runs in one test, and
  // the exit callback only counts, so the test process goes on.
  Json install() {
    shell::InstallDependencies dependencies{api_client,
                                            update_client,
                                            launcher,
                                            {"--minimized"},
                                            [this](const Json& event) { events.push_back(event); },
                                            [this] { ++exits; }};
    return shell::install_client_update(state, settings, dependencies);
  }

  TempDir temp;
  TestSigner signer;
  FakeUpdateServer server;
  FakeLocalApi api;
  shell::UpdaterSettings settings;
  shell::CommandState state;
  shell::CurlHttpClient api_client;
  shell::CurlHttpClient update_client;
  shell::DetachedInstallerLauncher launcher;
  // Declared after temp because its path is built from it. It exists only once an installer script
  // has run through.
  std::filesystem::path marker = temp / "installer-ran";
  std::vector<Json> events;
  int exits = 0;
};

TEST_F(SignedUpdateTest, CheckOffersOnlyANewerSignedRelease) {
  // An unpackaged client has no store to ask, so the check goes to the manifest.
  shell::UnpackagedStore store;
  // The same version as the running client is no update: latest_version stays null although the
  // manifest names one.
  offer("1.1.1", "same");
  Json record = shell::check_client_update(store, settings, update_client);
  EXPECT_EQ(record, Json({{"supported", true},
                          {"ota_supported", true},
                          {"signature_required", true},
                          {"update_action", "signed_ota"},
                          {"current_version", "1.1.1"},
                          {"latest_version", nullptr},
                          {"update_available", false},
                          {"message", "当前已是最新版"}}));
  offer("1.1.10", "newer");
  record = shell::check_client_update(store, settings, update_client);
  EXPECT_EQ(record["latest_version"], "1.1.10");
  EXPECT_EQ(record["update_available"], true);
  EXPECT_EQ(record["message"], "发现经过签名清单发布的客户端更新");
  // The check never downloads.
  for (const auto& path : server.requested_paths()) {
    EXPECT_EQ(path, "/manifest");
  }
}

// What a person on the path could do over plain http: offer an older signed build as new.
TEST_F(SignedUpdateTest, PlainHttpIsRefusedOutsideALoopbackDevelopmentServer) {
  shell::UnpackagedStore store;
  offer("9.0.0", "#!/bin/sh\nexit 0\n");
  const std::string refused_check = "签名更新服务未通过校验；已拒绝降级到未签名下载";
  // Keeps the endpoint and the key and takes away only the permission for loopback http, so
  // nothing else can cause the refusal.
  auto release = settings;
  release.allow_loopback_http = false;
  EXPECT_EQ(shell_error_of([&] { shell::check_client_update(store, release, update_client); }),
            refused_check);
  settings = release;
  EXPECT_EQ(shell_error_of([&] { install(); }), "签名更新清单校验失败");
  EXPECT_TRUE(server.requested_paths().empty()) << "nothing is asked over plain http";

  // Even in a development run, plain http is not followed to another address, and the
  // payload must come from loopback too.
  settings.allow_loopback_http = true;
  // This server is on loopback too and offers a newer, correctly signed build, so only the rule
  // against following redirects can stop the check.
  FakeUpdateServer elsewhere;
  elsewhere.set_manifest(Json{{"version", "9.0.0"},
                              {"url", server.base_url() + "/Vosketra-update.bin"},
                              {"signature", signer.signature_setting("#!/bin/sh\nexit 0\n")}}
                             .dump());
  server.redirect_manifest(elsewhere.manifest_url());
  EXPECT_EQ(shell_error_of([&] { shell::check_client_update(store, settings, update_client); }),
            refused_check);
  EXPECT_TRUE(elsewhere.requested_paths().empty());
  // The manifest itself comes from an allowed address here and is accepted; the install fails a
  // step later, at the payload's URL, and so with a different text.
  server.set_manifest(Json{{"version", "9.0.0"},
                           {"url", "http://updates.example/Vosketra-update.bin"},
                           {"signature", signer.signature_setting("#!/bin/sh\nexit 0\n")}}
                          .dump());
  EXPECT_EQ(shell_error_of([&] { install(); }), "更新包下载、签名校验或安装启动失败");
  EXPECT_EQ(exits, 0);
}

TEST_F(SignedUpdateTest, CheckFailuresAreFinal) {
  shell::UnpackagedStore store;
  EXPECT_EQ(shell_error_of([&] {
              shell::check_client_update(store, shell::shipped_updater_settings(), update_client);
            }),
            "当前正式客户端缺少签名更新配置");
  // A key that is present but unusable counts as missing configuration, not as a failed check.
  auto bad_key = settings;
  bad_key.pubkey = "bm90IGEga2V5";
  EXPECT_EQ(shell_error_of([&] { shell::check_client_update(store, bad_key, update_client); }),
            "当前正式客户端缺少签名更新配置");

  const std::string refused = "签名更新服务未通过校验；已拒绝降级到未签名下载";
  // The first manifest is complete and newer, but its signature is malformed, so the check already
  // refuses it without a download. The others lack a signature, have a version that is no number,
  // are no JSON, or come with status 500.
  const std::vector<std::pair<std::string, int>> manifests = {
      {R"({"version":"9.0.0","url":"http://127.0.0.1:9/x","signature":"c2ln"})", 200},
      {R"({"version":"9.0.0","url":"http://127.0.0.1:9/x"})", 200},
      {R"({"version":"nine","url":"http://127.0.0.1:9/x","signature":"c2ln"})", 200},
      {"<html>", 200},
      {R"({"error":"down"})", 500},
  };
  for (const auto& [body, status] : manifests) {
    server.set_manifest(body, status);
    EXPECT_EQ(shell_error_of([&] { shell::check_client_update(store, settings, update_client); }),
              refused)
        << body;
  }
}

TEST_F(SignedUpdateTest, AVerifiedScriptIsLaunchedDetachedAndTheShellExits) {
  const std::string payload = marker_script();
  offer("1.2.0", payload, /*prehashed=*/true, /*declare_length=*/true);
  const Json answer = install();
  EXPECT_EQ(answer, Json({{"message", "签名更新已验证并进入安装"}, {"version", "1.2.0"}}));
  EXPECT_EQ(exits, 1);
  // The installer runs as a process of its own, so install() may return before the script has
  // written anything.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  const auto lines = read_lines(marker);
  // Six lines: the script's own path, four fixed arguments and the one passed on by install().
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(std::filesystem::path(lines[0]).filename(), "vosketra-update-installer");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--minimized"}));
  // install() leaves this folder behind because the detached script runs from it. The rename to
  // the marker is the script's last step, so the folder can go now.
  std::filesystem::remove_all(std::filesystem::path(lines[0]).parent_path());

  // How many chunks the download comes in depends on the connection, so only the last progress
  // event and the stage after it are compared.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), Json({{"stage", "installing"}}));
  const Json& last_progress = events[events.size() - 2];
  EXPECT_EQ(last_progress["downloaded"], payload.size());
  EXPECT_EQ(last_progress["total"], payload.size());
  EXPECT_EQ(api.requests_for("/api/update-status").at(0).header("X-Vosket-Token"), kToken);
}

TEST_F(SignedUpdateTest, BadPayloadsNeverRun) {
  const std::string script = marker_script();
  const TestSigner other_key;
  // Still a working script, but longer than the text the signature was made for.
  std::string tampered = script + "echo more\n";
  struct Case {
    std::string name;
    std::string payload;
    std::string signature;
  };
  // Fetched as plain text so that one character can be changed; the list below encodes it again as
  // the manifest expects it.
  std::string flipped = signer.signature_file(script, false);
  // Flip one byte of the signature itself (inside the second line's base64).
  const size_t second_line = flipped.find('\n') + 20;
  // A becomes B and anything else becomes A, so the character always changes and stays valid
  // base64. The failure then comes from verifying the signature and not from decoding it.
  flipped[second_line] = flipped[second_line] == 'A' ? 'B' : 'A';
  // The PNG is signed correctly with the right key: a good signature is not enough, the content
  // must also be something that can be installed.
  const std::vector<Case> cases = {
      {"wrong key", script, other_key.signature_setting(script)},
      {"tampered", tampered, signer.signature_setting(script)},
      {"wrong type", "\x89PNG\r\n\x1a\n not an installer",
       signer.signature_setting("\x89PNG\r\n\x1a\n not an installer")},
      {"bad signature", script, base64_encode(flipped)},
  };
  for (const auto& item : cases) {
    offer_signed("1.2.0", item.payload, item.signature);
    EXPECT_EQ(shell_error_of([&] { install(); }), "更新包下载、签名校验或安装启动失败")
        << item.name;
  }
  EXPECT_EQ(exits, 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(SignedUpdateTest, AZipHoldingTheInstallerIsWrittenUnderTheFixedName) {
  std::string archive_bytes;
  {
    const auto archive_path = temp / "update.zip";
    int error = 0;
    zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    // With 0 as its last argument, zip_source_buffer neither copies nor frees the data, so readme
    // and script must live until zip_close has written the archive.
    const std::string readme = "read me";
    const std::string script = marker_script();
    zip_add(archive, "README.txt", zip_source_buffer(archive, readme.data(), readme.size(), 0));
    // The installer comes second, so the search must pass over the readme. The entry's name points
    // two folders up and must have no effect on where the file is written.
    zip_add(archive, "../../escape.sh",
            zip_source_buffer(archive, script.data(), script.size(), 0));
    ASSERT_EQ(zip_close(archive), 0);
    archive_bytes = read_file(archive_path);
  }
  // Also shows that the form of signature that is not prehashed is accepted.
  offer("1.2.0", archive_bytes, /*prehashed=*/false);
  install();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  const auto lines = read_lines(marker);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::filesystem::path(lines[0]).filename(), "vosketra-update-installer");
  // Two levels above temp is where the entry's name would lead from a folder lying next to temp.
  EXPECT_FALSE(std::filesystem::exists(temp.path().parent_path().parent_path() / "escape.sh"));
  std::filesystem::remove_all(std::filesystem::path(lines[0]).parent_path());
}

TEST_F(SignedUpdateTest, TheBackendMustBeIdleBeforeAnything) {
  offer("1.2.0", marker_script());
  const std::string busy = "仍在录制、排队或生成成片；任务完成后才能安全升级";
  // Anything but an activity of exactly idle counts as busy, also a missing field, an array or a
  // capital letter. A failed status and a body that is no JSON have texts of their own.
  const std::vector<std::pair<FakeApiReply, std::string>> cases = {
      {FakeApiReply::json(503, {{"status", "error"}, {"activity", "unknown"}}),
       "本机后台拒绝更新状态检查"},
      {FakeApiReply::json(200, {{"activity", "busy"}}), busy},
      {FakeApiReply::json(200, Json::array({"idle"})), busy},
      {FakeApiReply::json(200, {{"status", "ok"}}), busy},
      {FakeApiReply::json(200, {{"activity", "Idle"}}), busy},
      {FakeApiReply::text(200, "idle"), "本机更新状态格式无效"},
  };
  for (const auto& [reply, text] : cases) {
    api.set_reply("GET", "/api/update-status", reply);
    EXPECT_EQ(shell_error_of([&] { install(); }), text) << reply.body;
  }
  // The idle check comes first: while it fails, not even the manifest is asked for.
  EXPECT_TRUE(server.requested_paths().empty());

  state.api_base_url = "http://127.0.0.1:1";
  EXPECT_EQ(shell_error_of([&] { install(); }), "无法确认录制与成片任务是否空闲");
  // The backend is still out of reach here, yet the text is now the token reader's, so the token
  // is read before a connection is tried.
  std::filesystem::remove(state.data_root / "runtime" / "api.json");
  EXPECT_EQ(shell_error_of([&] { install(); }), "生产后台正在启动，请稍候");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(SignedUpdateTest, ConfigurationAndOfferFailures) {
  auto shipped = shell::shipped_updater_settings();
  // Lends the shipped settings to install(), which reads the member; the second swap puts the
  // fixture's own back for the cases that follow.
  std::swap(settings, shipped);
  EXPECT_EQ(shell_error_of([&] { install(); }), "当前客户端没有可用的签名 OTA 配置");
  std::swap(settings, shipped);
  // An offer of the running version ends the install before its valid payload is used.
  offer("1.1.1", marker_script());
  EXPECT_EQ(shell_error_of([&] { install(); }), "当前已是最新版");
  server.set_manifest("not json");
  EXPECT_EQ(shell_error_of([&] { install(); }), "签名更新清单校验失败");
  EXPECT_EQ(exits, 0);
}

TEST(ClientUpdateProgress, OneEventPerChunkThenTheInstallingStage) {
  TempDir temp;
  TestSigner signer;
  FakeLocalApi api;
  shell::CommandState state;
  state.data_root = temp / "data";
  state.api_base_url = api.base_url();
  api.write_api_json(state.data_root, kToken);
  // The first line is 10 characters long, so with 2990 more the payload is 3000 and splits into
  // three chunks of 1000.
  const std::string payload = "#!/bin/sh\n" + std::string(2990, '#');
  for (const bool declared : {true, false}) {
    ScriptedHttpClient update_client;
    // The fallback answers the manifest request, while the chunks below supply the download, so
    // the size of each step is fixed.
    update_client.fallback =
        ScriptedHttpClient::answer(200, Json{{"version", "1.2.0"},
                                             {"url", "http://127.0.0.1:9/p"},
                                             {"signature", signer.signature_setting(payload)}}
                                            .dump());
    update_client.chunks = {payload.substr(0, 1000), payload.substr(1000, 1000),
                            payload.substr(2000)};
    // Without a declared size the total is null in each progress event, while the downloaded count
    // still runs.
    if (declared) {
      update_client.declared_total = 3000;
    }
    shell::CurlHttpClient api_client;
    class NoLaunch : public shell::InstallerLauncher {
     public:
      // Starts nothing. The first argument is the path of the written installer, and as no process
      // will use it, its folder is removed here.
      void launch(const std::vector<std::string>& argv) override {
        std::filesystem::remove_all(std::filesystem::path(argv.front()).parent_path());
        ++launched;
      }
      int launched = 0;
    } launcher;
    std::vector<Json> events;
    shell::UpdaterSettings settings{{"http://127.0.0.1:9/manifest"},
                                    signer.public_key_setting(),
                                    shell::InstallMode::quiet,
                                    true};
    // The last member is the exit callback; with none given, the install must still run to its
    // end.
    shell::InstallDependencies dependencies{api_client,
                                            update_client,
                                            launcher,
                                            {},
                                            [&](const Json& event) { events.push_back(event); },
                                            nullptr};
    shell::install_client_update(state, settings, dependencies);
    const Json total = declared ? Json(3000) : Json(nullptr);
    // Each event holds the sum so far, not the size of its chunk.
    EXPECT_EQ(events, (std::vector<Json>{{{"downloaded", 1000}, {"total", total}},
                                         {{"downloaded", 2000}, {"total", total}},
                                         {{"downloaded", 3000}, {"total", total}},
                                         {{"stage", "installing"}}}));
    EXPECT_EQ(launcher.launched, 1);
  }
}

TEST(ClientUpdateInstaller, ArgumentsFollowTheInstallMode) {
  using shell::InstallMode;
  // The mode decides only the leading switches: /P or /S with /R, or none for basic_ui. /UPDATE
  // and /ARGS are always there, and the caller's own arguments come after /ARGS.
  EXPECT_EQ(shell::installer_arguments(InstallMode::passive, {"a"}),
            (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "a"}));
  EXPECT_EQ(shell::installer_arguments(InstallMode::quiet, {}),
            (std::vector<std::string>{"/S", "/R", "/UPDATE", "/ARGS"}));
  EXPECT_EQ(shell::installer_arguments(InstallMode::basic_ui, {}),
            (std::vector<std::string>{"/UPDATE", "/ARGS"}));
  // An ELF program passes through whole, 6 bytes in and 6 out. The literal is split after \x7f
  // because the E that follows is a hex digit and would be read as part of the escape.
  EXPECT_EQ(shell::installer_bytes(std::string("\x7f"
                                               "ELF\x02\x01",
                                               6))
                .size(),
            6u);
  // A file that begins like a Windows program is refused here.
  EXPECT_THROW(shell::installer_bytes("MZ\x90\x00"), shell::UpdaterError);
  // Starting like a zip is not enough: these 11 bytes carry the zip mark but hold no archive that
  // can be opened, which must end in an UpdaterError too.
  EXPECT_THROW(shell::installer_bytes(std::string("PK\x03\x04 broken", 11)), shell::UpdaterError);
}

}  // namespace
}  // namespace vosketra::testing
