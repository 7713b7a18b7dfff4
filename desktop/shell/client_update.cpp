/*
 * Backs the two update commands. check_client_update answers from the Store when the process is
 * packaged, otherwise from Updater::check. install_client_update asks the local API whether it is
 * idle, fetches a manifest, downloads and verifies the payload, picks the installer out of it,
 * writes it to a new folder, starts it and ends the shell. The order matters: the signature is
 * checked while the payload is still only in memory, before its type is looked at or a file
 * exists. Helpers throw UpdaterError with the detail, and the two commands replace it with one
 * fixed ShellError text per step.
 */
#include "desktop/shell/client_update.hpp"

#include <zip.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>

#include "base/json_text.hpp"
#include "desktop/shell/minisign.hpp"
#include "vosketra/platform/env.hpp"
#include "vosketra/platform/file_entry.hpp"
#include "vosketra/platform/fs.hpp"
#include "vosketra/platform/process.hpp"

namespace vosketra::shell {
namespace {

constexpr std::string_view kInstallerFileName = "vosketra-update-installer";
constexpr std::chrono::seconds kIdleCheckTimeout{4};
constexpr std::chrono::seconds kManifestTimeout{30};
constexpr std::chrono::hours kDownloadTimeout{1};
// An installer is tens of megabytes; a payload past this is not one of ours.
constexpr std::uint64_t kMaxInstallerBytes = 1ull << 30;

// Splits at dots, so "1.10.0" gives {1, 10, 0}. Each part must be digits from end to end: "1..2",
// "1.2.", "1.2-beta", "+1", the empty text and a number past 64 bits all throw.
std::vector<std::uint64_t> version_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  while (true) {
    const size_t dot = text.find('.');
    // Without a further dot `dot` is npos, and substr then takes the whole remaining text as the
    // last part.
    const std::string_view part = text.substr(0, dot);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) {
      throw UpdaterError("版本号无效：" + std::string(text));
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(dot + 1);
  }
}

bool is_elf(std::string_view bytes) {
  // The literal is in two pieces because a hex escape takes every hex digit after it, so "\x7fELF"
  // would read the E as part of the escape. Input shorter than four bytes yields a shorter view
  // and compares unequal.
  return bytes.substr(0, 4) == std::string_view(
                                   "\x7f"
                                   "ELF",
                                   4);
}
bool is_script(std::string_view bytes) { return bytes.substr(0, 2) == "#!"; }
// These four bytes open a ZIP's first local file header. An archive without entries starts with a
// different record and is not recognised.
bool is_zip(std::string_view bytes) {
  return bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4);
}

struct ZipDeleter {
  // Discard closes the archive without trying to write changes back, and it also releases the
  // source the archive took over.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Returns the first entry, in archive order, whose content starts like a program. Entry names are
// never consulted. An entry that cannot be used is skipped, so the call fails only when none is
// left.
std::string installer_from_zip(const std::string& payload) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads straight from `payload`, which must stay
  // alive and unchanged until the archive is closed.
  zip_source_t* source = zip_source_buffer_create(payload.data(), payload.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    throw UpdaterError("无法读取更新压缩包");
  }
  std::unique_ptr<zip_t, ZipDeleter> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!archive) {
    // The archive owns the source only after a successful open. After a failed one it must be
    // freed here, and freeing it on the success path would be a double free.
    zip_source_free(source);
    throw UpdaterError("更新压缩包无效");
  }
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t index = 0; index < entries; ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // The declared size is checked before it is used to allocate the buffer below. Size 0 also
    // drops directory entries.
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE) ||
        stat.size == 0 || stat.size > kMaxInstallerBytes) {
      continue;
    }
    std::unique_ptr<zip_file_t, ZipFileDeleter> file(zip_fopen_index(archive.get(), index, 0));
    if (!file) {
      continue;
    }
    std::string bytes(static_cast<size_t>(stat.size), '\0');
    // A read error (-1) and a short read both differ from the declared size, so a partly unpacked
    // entry is never returned.
    if (zip_fread(file.get(), bytes.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
      continue;
    }
    if (is_elf(bytes) || is_script(bytes)) {
      return bytes;
    }
  }
  throw UpdaterError("更新压缩包中没有安装程序");
}

std::string required_text(const Json& manifest, const char* key) {
  // The order of the tests matters: operator[] on a const Json needs the key to exist, and get_ref
  // throws for a value that is not a string.
  if (!manifest.contains(key) || !manifest[key].is_string() ||
      manifest[key].get_ref<const std::string&>().empty()) {
    throw UpdaterError(std::string("更新清单缺少 ") + key);
  }
  return manifest[key].get<std::string>();
}

OfferedUpdate read_manifest(const std::string& body) {
  Json manifest;
  try {
    manifest = json_text::parse_document<Json>(body);
  } catch (const Json::exception&) {
    throw UpdaterError("更新清单不是有效的 JSON");
  }
  if (!manifest.is_object()) {
    throw UpdaterError("更新清单不是对象");
  }
  OfferedUpdate update{required_text(manifest, "version"), required_text(manifest, "url"),
                       required_text(manifest, "signature")};
  // Called only for its throw; the parts are dropped. A manifest with an unusable version fails
  // here like one with a missing field.
  version_parts(update.version);
  // The signature must at least be readable now; whether it holds is known after the download.
  try {
    minisign::decode_signature(update.signature);
  } catch (const minisign::MinisignError& error) {
    throw UpdaterError(std::string("更新清单的签名无效：") + error.what());
  }
  return update;
}

std::string version_text(const PackageVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.build) + "." + std::to_string(version.revision);
}

Json store_record(PackageStore& store) {
  StoreUpdates updates;
  try {
    updates = store.pending_updates();
  } catch (const StoreError& error) {
    switch (error.failure()) {
      case StoreFailure::list_unreadable:
        throw ShellError("Microsoft Store 更新结果无效");
      case StoreFailure::version_unreadable:
        throw ShellError("Microsoft Store 更新版本无效");
      case StoreFailure::unavailable:
        // Leaves the switch for the general text below, while the other two failures have texts of
        // their own.
        break;
    }
    throw ShellError("Microsoft Store 暂时无法检查更新");
  }
  Json latest = nullptr;
  if (updates.count > 0) {
    // A count without a version is reported like an unreadable version, so latest_version is null
    // only when nothing is pending.
    if (!updates.first) {
      throw ShellError("Microsoft Store 更新版本无效");
    }
    latest = version_text(*updates.first);
  }
  const bool available = updates.count > 0;
  return Json{
      {"supported", true},
      {"ota_supported", false},
      {"signature_required", true},
      {"update_action", "microsoft_store"},
      {"current_version", std::string(kShellVersion)},
      {"latest_version", latest},
      {"update_available", available},
      {"store_managed", true},
      {"distribution_channel", "microsoft_store"},
      {"store_update_count", updates.count},
      {"message", available ? "Microsoft Store 中有可用更新" : "当前已是 Microsoft Store 最新版"}};
}

// A window that cannot take an event does not stop the update.
void emit_quietly(const std::function<void(const Json&)>& emit, const Json& event) {
  if (!emit) {
    return;
  }
  try {
    emit(event);
  } catch (...) {
  }
}

// "http://" followed by a loopback host, an optional port and nothing but a path after it.
bool is_loopback_http(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    return false;
  }
  const std::string_view rest = url.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    // A bracket that is never closed leaves the host empty, and the whole authority then fails the
    // port test.
    host = close == std::string_view::npos ? std::string_view() : host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  const std::string_view port = authority.substr(host.size());
  if (!port.empty() && (port.front() != ':' || port.size() == 1 ||
                        port.substr(1).find_first_not_of("0123456789") != std::string_view::npos)) {
    return false;  // userinfo ("127.0.0.1@elsewhere") or anything else after the host
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::string activity_of(const std::string& body) {
  // The caller maps a parse failure.
  const Json answer = json_text::parse_document<Json>(body, json_text::kMaxAnswerDepth);
  if (answer.is_object() && answer.contains("activity") && answer["activity"].is_string()) {
    return answer["activity"].get<std::string>();
  }
  // Any JSON without a text under "activity" counts as "unknown". The installer accepts only
  // "idle", so an unclear answer blocks the update.
  return "unknown";
}

}  // namespace

// The endpoint list is empty here, so Updater's constructor throws for these settings and both
// commands report a missing update configuration, unless the Store answers the check.
UpdaterSettings shipped_updater_settings() { return UpdaterSettings{}; }

UpdaterSettings effective_updater_settings(bool packaged_build) {
  UpdaterSettings settings = shipped_updater_settings();
  if (packaged_build || platform::get_env("VOSKETRA_LOCAL_DEV") != "1") {
    return settings;
  }
  const auto endpoint = platform::get_env_nonblank("VOSKETRA_UPDATE_ENDPOINT");
  const auto pubkey = platform::get_env_nonblank("VOSKETRA_UPDATE_PUBKEY");
  // Address and key are replaced together or not at all, and only then is plain http to a loopback
  // host allowed. The install mode stays as shipped.
  if (endpoint && pubkey) {
    settings.endpoints = {*endpoint};
    settings.pubkey = *pubkey;
    settings.allow_loopback_http = true;
  }
  return settings;
}

// Used for manifest and payload addresses alike, so a url taken from a manifest meets the same
// rule as a configured endpoint. The prefix test is case-sensitive.
HttpRequest update_request(const UpdaterSettings& settings, const std::string& url,
                           std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  if (url.rfind("https://", 0) == 0) {
    request.https_only = true;
    request.follow_redirects = true;
    return request;
  }
  if (settings.allow_loopback_http && is_loopback_http(url)) {
    // https_only and follow_redirects keep HttpRequest's defaults here; only the https branch sets
    // them.
    return request;
  }
  // Over plain http anyone on the path could offer an old signed build as a new version.
  throw UpdaterError("更新地址必须使用 HTTPS");
}

int compare_versions(std::string_view left, std::string_view right) {
  auto a = version_parts(left);
  auto b = version_parts(right);
  const size_t length = std::max(a.size(), b.size());
  // Padding makes "1.2" equal to "1.2.0"; without it the shorter list would sort as older. Parts
  // compare as numbers, so "1.10" is newer than "1.9".
  a.resize(length, 0);
  b.resize(length, 0);
  return a < b ? -1 : (a == b ? 0 : 1);
}

// Keeps a copy of the settings but only a reference to the client, which must outlive this object.
// The key is decoded just to fail early; download_verified decodes it again.
Updater::Updater(const UpdaterSettings& settings, HttpClient& client)
    : settings_(settings), client_(client) {
  if (settings_.endpoints.empty()) {
    throw UpdaterError("更新设置没有更新地址");
  }
  try {
    minisign::decode_public_key(settings_.pubkey);
  } catch (const minisign::MinisignError& error) {
    throw UpdaterError(std::string("更新公钥无效：") + error.what());
  }
}

std::optional<OfferedUpdate> Updater::check(std::string_view current_version) {
  std::string last_failure = "没有可用的更新地址";
  for (const auto& endpoint : settings_.endpoints) {
    // Whatever goes wrong with one endpoint, including the throws inside this block, is caught
    // below and the next is asked. Only the last failure's text survives.
    try {
      const HttpResponse response =
          client_.send(update_request(settings_, endpoint, kManifestTimeout));
      if (response.status == 204) {
        return std::nullopt;  // the service's way of saying "nothing newer"
      }
      if (response.status < 200 || response.status > 299) {
        throw UpdaterError("更新地址返回 HTTP " + std::to_string(response.status));
      }
      OfferedUpdate update = read_manifest(response.body);
      if (compare_versions(update.version, current_version) <= 0) {
        // Ends the search: later endpoints are not asked even if they might offer something newer.
        // An equal or older version is never offered, which rules out downgrades.
        return std::nullopt;
      }
      return update;
    } catch (const std::exception& error) {
      last_failure = error.what();
    }
  }
  throw UpdaterError(last_failure);
}

std::string Updater::download_verified(const OfferedUpdate& update, const ChunkSink& on_chunk,
                                       const std::function<void()>& on_complete) {
  std::string payload;
  HttpRequest request = update_request(settings_, update.url, kDownloadTimeout);
  request.headers = {{"Accept", "application/octet-stream"}};
  try {
    client_.download(request, [&](std::string_view chunk, std::optional<std::uint64_t> total) {
      // Tested before the append, so the payload held in memory never exceeds the limit, whatever
      // total the server announced.
      if (payload.size() + chunk.size() > kMaxInstallerBytes) {
        throw UpdaterError("更新包过大");
      }
      payload.append(chunk);
      on_chunk(chunk, total);
    });
  } catch (const HttpRequestError& error) {
    throw UpdaterError(std::string("更新包下载失败：") + error.what());
  }
  // Runs once the transfer has ended but before the signature check, so a bad signature can still
  // follow it.
  on_complete();
  try {
    // The check covers the same in-memory bytes that are returned, so nothing can change between
    // verification and use.
    minisign::verify(minisign::decode_public_key(settings_.pubkey),
                     minisign::decode_signature(update.signature), payload);
  } catch (const minisign::MinisignError& error) {
    throw UpdaterError(std::string("更新包签名无效：") + error.what());
  }
  return payload;
}

// Expects bytes from download_verified, as it looks only at how they begin. A payload that is
// itself a program is returned whole; only a ZIP is searched.
std::string installer_bytes(const std::string& payload) {
  if (is_elf(payload) || is_script(payload)) {
    return payload;
  }
  if (is_zip(payload)) {
    return installer_from_zip(payload);
  }
  throw UpdaterError("更新包不是可识别的安装程序");
}

std::filesystem::path write_installer(const std::string& installer) {
  const auto folder =
      platform::create_unique_folder(std::filesystem::temp_directory_path(), "vosketra-update-");
  if (!folder) {
    throw UpdaterError("无法创建更新临时目录");
  }
  const std::filesystem::path target = *folder / kInstallerFileName;
  try {
    platform::write_file_atomic(target, installer, platform::FileAccess::owner_only);
  } catch (const std::exception& error) {
    throw UpdaterError(std::string("无法写入安装程序：") + error.what());
  }
  // The file is written first and made executable afterwards; if that fails, the path is not
  // returned and nothing is started.
  if (!platform::set_owner_only_program(target)) {
    throw UpdaterError("无法设置安装程序的执行权限");
  }
  return target;
}

// Passive mode with shell argument "--x" gives /P /R /UPDATE /ARGS --x. basic_ui adds no flags of
// its own. The shell's arguments stay last so that everything after /ARGS is theirs.
std::vector<std::string> installer_arguments(InstallMode mode,
                                             const std::vector<std::string>& shell_arguments) {
  std::vector<std::string> arguments;
  switch (mode) {
    case InstallMode::passive:
      arguments = {"/P", "/R"};
      break;
    case InstallMode::quiet:
      arguments = {"/S", "/R"};
      break;
    case InstallMode::basic_ui:
      break;
  }
  arguments.push_back("/UPDATE");
  arguments.push_back("/ARGS");
  arguments.insert(arguments.end(), shell_arguments.begin(), shell_arguments.end());
  return arguments;
}

// `argv` must not be empty: its first element is the program, and that program's folder becomes
// the working directory. Null streams keep the installer off the shell's own input and output.
void DetachedInstallerLauncher::launch(const std::vector<std::string>& argv) {
  platform::SpawnOptions options;
  options.argv = argv;
  options.working_directory = std::filesystem::path(argv.front()).parent_path();
  options.standard_input = platform::StreamSpec::null();
  options.standard_output = platform::StreamSpec::null();
  options.standard_error = platform::StreamSpec::null();
  options.new_session = true;
  // Dropping the handle never ends the child: the installer outlives the shell.
  platform::ChildProcess::spawn(options);
}

// check_client_update does not get here, because is_packaged() answers false first. Called
// directly, it always throws.
StoreUpdates UnpackagedStore::pending_updates() {
  throw StoreError(StoreFailure::unavailable, "no Store identity on this platform");
}

Json check_client_update(PackageStore& store, const UpdaterSettings& settings,
                         HttpClient& update_client) {
  if (store.is_packaged()) {
    return store_record(store);
  }
  // An optional lets the constructor run inside its own try, with its own text, while the object
  // lives on for the check below.
  std::optional<Updater> updater;
  try {
    updater.emplace(settings, update_client);
  } catch (const UpdaterError&) {
    throw ShellError("当前正式客户端缺少签名更新配置");
  }
  std::optional<OfferedUpdate> update;
  try {
    update = updater->check(kShellVersion);
  } catch (const std::exception&) {
    throw ShellError("签名更新服务未通过校验；已拒绝降级到未签名下载");
  }
  return Json{{"supported", true},
              {"ota_supported", true},
              {"signature_required", true},
              {"update_action", "signed_ota"},
              {"current_version", std::string(kShellVersion)},
              {"latest_version", update ? Json(update->version) : Json(nullptr)},
              {"update_available", update.has_value()},
              {"message", update ? "发现经过签名清单发布的客户端更新" : "当前已是最新版"}};
}

// Takes nothing over from an earlier check: the manifest is fetched anew, and neither version nor
// address is a parameter. Each step must succeed before the next starts, and the idle question
// comes before any contact with the update server.
Json install_client_update(const CommandState& state, const UpdaterSettings& settings,
                           InstallDependencies& dependencies) {
  const std::string token = read_api_token(state.data_root);
  HttpRequest idle_request;
  idle_request.url = state.api_base_url + "/api/update-status";
  idle_request.headers = {{std::string(kTokenHeader), token}};
  idle_request.timeout = kIdleCheckTimeout;
  HttpResponse idle_answer;
  try {
    idle_answer = dependencies.api_client.send(idle_request);
  } catch (const HttpRequestError&) {
    throw ShellError("无法确认录制与成片任务是否空闲");
  }
  if (idle_answer.status < 200 || idle_answer.status > 299) {
    throw ShellError("本机后台拒绝更新状态检查");
  }
  std::string activity;
  try {
    activity = activity_of(idle_answer.body);
  } catch (const Json::exception&) {
    throw ShellError("本机更新状态格式无效");
  }
  // Anything but exactly "idle" refuses, including the "unknown" that activity_of gives for an
  // answer without a usable activity.
  if (activity != "idle") {
    throw ShellError("仍在录制、排队或生成成片；任务完成后才能安全升级");
  }

  std::optional<Updater> updater;
  try {
    updater.emplace(settings, dependencies.update_client);
  } catch (const UpdaterError&) {
    throw ShellError("当前客户端没有可用的签名 OTA 配置");
  }
  std::optional<OfferedUpdate> update;
  try {
    update = updater->check(kShellVersion);
  } catch (const std::exception&) {
    throw ShellError("签名更新清单校验失败");
  }
  if (!update) {
    throw ShellError("当前已是最新版");
  }

  // One text covers every failure from download to start. The exit stays outside this block, so
  // the shell keeps running when the installer could not be started.
  try {
    std::uint64_t downloaded = 0;
    const std::string payload = updater->download_verified(
        *update,
        [&](std::string_view chunk, std::optional<std::uint64_t> total) {
          // Saturating addition: with 5 left below the maximum, a chunk of 10 adds only 5, so the
          // reported count never wraps back to a small number.
          const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - downloaded;
          downloaded += std::min<std::uint64_t>(chunk.size(), room);
          emit_quietly(
              dependencies.emit_progress,
              Json{{"downloaded", downloaded}, {"total", total ? Json(*total) : Json(nullptr)}});
        },
        [&] {
          emit_quietly(dependencies.emit_progress, Json{{"stage", "installing"}});
        });
    // The installer is picked out before the folder is created, so an unrecognised payload leaves
    // nothing on disk.
    const std::filesystem::path installer = write_installer(installer_bytes(payload));
    std::vector<std::string> argv = {installer.string()};
    const auto arguments =
        installer_arguments(updater->install_mode(), dependencies.shell_arguments);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    dependencies.launcher.launch(argv);
  } catch (const std::exception&) {
    throw ShellError("更新包下载、签名校验或安装启动失败");
  }
  // Reached only after a successful launch. The record below is returned when no exit function is
  // set or when it comes back.
  if (dependencies.exit_shell) {
    dependencies.exit_shell();
  }
  return Json{{"message", "签名更新已验证并进入安装"}, {"version", update->version}};
}

}  // namespace vosketra::shell
