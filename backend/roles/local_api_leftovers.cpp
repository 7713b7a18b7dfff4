#include "roles/local_api_leftovers.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "config/account_workspace.hpp"
#include "config/session_layout.hpp"
#include "config/utils.hpp"
#include "roles/local_account_api.hpp"
#include "speech/vocabulary.hpp"
#include "vosketra/platform/contained_dir.hpp"
#include "vosketra/platform/downloads_folder.hpp"
#include "vosketra/platform/thread_name.hpp"
#include "vosketra/platform/thread_priority.hpp"

namespace vosketra::local_api_leftovers {
namespace {

namespace fs = std::filesystem;
using leftover_temporaries::SweptFolder;

// Folders the product alone writes, each with everything below it.
SweptFolder whole(const fs::path& folder) { return {folder, std::nullopt, {}}; }

// A file kept where the seller's own files may lie: only its own temporaries beside it.
SweptFolder own_file(const fs::path& file) {
  return {file.parent_path(), 0,
          [name = file.filename().string()](std::size_t, std::string_view target) {
            return target == name;
          }};
}

// The import and outputs folders are the seller's: the product opens them for the seller to
// browse and drop files in.
void leave_out_sellers_folders(const utils::ProjectPaths& paths, std::vector<fs::path>& left_out) {
  left_out.push_back(paths.imports);
  left_out.push_back(paths.outputs);
}

// The plan's folders are the very ones the process's configuration resolved, so the sweep is
// never led elsewhere than the process works in; one whose resolution went through a link (a
// link the seller made, or one swapped into its place while the process started) may lead
// anywhere, and is passed over.
// A folder below a data root reached through a link is passed over too, even when the
// configuration names it directly: a first start led through the link writes the folders it
// resolved there into the configuration it finds.
void add(LeftoverPlan& plan, SweptFolder rule, const fs::path& named) {
  const fs::path& data_root = utils::PROJECT_ROOT();
  const bool below_linked_root =
      utils::resolved_through_link(data_root, utils::NAMED_PROJECT_ROOT()) &&
      platform::lies_below(rule.folder, data_root);
  if (below_linked_root || utils::resolved_through_link(rule.folder, named)) {
    plan.passed_over.push_back(utils::named_path(named));
    return;
  }
  plan.folders.push_back(std::move(rule));
}

// The export's temporaries in the Downloads folder, where the seller's own files lie: only
// those, and all of them that an earlier process left (none of this one's can exist before its
// first answer).
void add_export_temporaries(LeftoverPlan& plan, std::chrono::system_clock::time_point now) {
  const auto downloads = platform::downloads_folder_place();
  if (!downloads) {
    return;
  }
  SweptFolder rule{utils::named_path(*downloads), 0,
                   [](std::size_t, std::string_view target) {
                     return local_account_api::is_export_file_name(target);
                   },
                   now};
  plan.folders.push_back(std::move(rule));
}

}  // namespace

bool is_published_copy_name(std::string_view target_name) {
  constexpr std::string_view kJoin = "_";
  for (std::size_t at = target_name.find(kJoin); at != std::string_view::npos;
       at = target_name.find(kJoin, at + 1)) {
    if (at > 0 && session_layout::is_final_video_name(target_name.substr(at + 1))) {
      return true;
    }
  }
  return false;
}

LeftoverPlan leftover_plan(const Json& config, const fs::path& settings_file,
                           std::chrono::system_clock::time_point now) {
  const utils::ProjectPaths paths = utils::get_project_paths(config);
  const utils::ProjectPaths named = utils::named_project_paths(config);
  // The data root this process works in, resolved once when it began.
  const fs::path& data_root = utils::PROJECT_ROOT();
  const fs::path workspaces = data_root / account_workspace::WORKSPACES_DIRNAME;
  LeftoverPlan plan;
  // Other accounts' workspaces may keep the seller's folders of their own configurations;
  // theirs are swept when they are active.
  add(plan, whole(data_root), named.root);
  add(plan, {workspaces, 0, {}}, named.root / account_workspace::WORKSPACES_DIRNAME);
  for (const auto member :
       {&utils::ProjectPaths::recordings, &utils::ProjectPaths::logs, &utils::ProjectPaths::runtime,
        &utils::ProjectPaths::account_runtime, &utils::ProjectPaths::exports}) {
    add(plan, whole(paths.*member), named.*member);
  }
  const std::string workspace_root =
      json_text::text_or(json_text::object_or_empty(config, "paths"), "workspace_root");
  if (!text::trim(workspace_root).empty()) {
    add(plan, whole(utils::resolve_project_path(workspace_root)),
        utils::named_project_path(workspace_root));
  }
  // The publisher's copies: <outputs>/<category>/<date>/<session>/<segment>_<final clip>.
  add(plan,
      {paths.outputs, 3,
       [](std::size_t level, std::string_view target) {
         return level == 3 && is_published_copy_name(target);
       }},
      named.outputs);
  const std::pair<fs::path, fs::path> files[] = {
      {utils::CONFIG_PATH(), utils::NAMED_CONFIG_PATH()},
      {settings_file, utils::named_twin(settings_file)},
      {vocabulary::vocabulary_path(config),
       utils::named_project_path(vocabulary::vocabulary_file_setting(config))},
      {vocabulary::observation_path(config),
       utils::named_project_path(vocabulary::observation_file_setting(config))}};
  for (const auto& [file, named_file] : files) {
    add(plan, own_file(file), named_file.parent_path());
  }
  add_export_temporaries(plan, now);
  plan.left_out.push_back(workspaces);
  leave_out_sellers_folders(paths, plan.left_out);
  leave_out_sellers_folders(named, plan.left_out);
  // The installation's configuration keeps its own folders, in the data root by default, while
  // an account's workspace is active.
  try {
    const Json installation = utils::read_optional_json_object(utils::CONFIG_PATH());
    leave_out_sellers_folders(utils::get_project_paths(installation), plan.left_out);
    leave_out_sellers_folders(utils::named_project_paths(installation), plan.left_out);
  } catch (const std::exception&) {
    // It names no folders: none of them lies anywhere.
  }
  return plan;
}

std::function<void(std::stop_token)> sweep_pass(const std::function<LeftoverPlan()>& plan,
                                                logging::Logger logger) {
  struct Held {
    LeftoverPlan plan;
    leftover_temporaries::HeldRoots roots;
  };
  std::shared_ptr<const Held> held;
  std::string failure;
  try {
    LeftoverPlan made = plan();
    auto roots = leftover_temporaries::HeldRoots::hold(made.folders);
    held = std::make_shared<const Held>(Held{std::move(made), std::move(roots)});
  } catch (const std::exception& error) {
    failure = error.what();
  }
  return [held, failure, logger = std::move(logger)](std::stop_token stop) {
    if (!held) {
      logger->warn("遗留临时文件清理失败：{}", failure);
      return;
    }
    try {
      const auto swept = leftover_temporaries::remove_stale_in(
          held->plan.folders, held->plan.left_out, held->roots, std::chrono::system_clock::now(),
          leftover_temporaries::kStaleAfter, std::move(stop));
      for (const auto* folders : {&held->plan.passed_over, &swept.displaced}) {
        for (const fs::path& folder : *folders) {
          logger->warn("遗留临时文件清理跳过了已被链接或其他文件夹替换的目录：{}", folder.string());
        }
      }
      if (swept.removed > 0) {
        logger->info("已清理遗留临时文件：{}个", swept.removed);
      }
    } catch (const std::exception& error) {
      logger->warn("遗留临时文件清理失败：{}", error.what());
    }
  };
}

LeftoverSweep::LeftoverSweep(std::function<void(std::stop_token)> pass) : pass_(std::move(pass)) {}

LeftoverSweep::~LeftoverSweep() { stop(); }

void LeftoverSweep::start() {
  std::lock_guard guard(mutex_);
  if (stopped_ || thread_.joinable()) {
    return;
  }
  thread_ = std::jthread([this](std::stop_token stop) {
    platform::set_current_thread_name(kThreadName);
    platform::lower_current_thread_priority();
    pass_(std::move(stop));
  });
}

void LeftoverSweep::stop() {
  std::jthread running;
  {
    std::lock_guard guard(mutex_);
    stopped_ = true;
    running = std::move(thread_);
  }
  if (running.joinable()) {
    running.request_stop();
    running.join();
  }
}

}  // namespace vosketra::local_api_leftovers
