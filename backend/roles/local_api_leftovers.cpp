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
#include "speech/vocabulary.hpp"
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

LeftoverPlan leftover_plan(const Json& config, const fs::path& settings_file) {
  const utils::ProjectPaths paths = utils::get_project_paths(config);
  const fs::path data_root = utils::installation_root();
  const fs::path workspaces = data_root / account_workspace::WORKSPACES_DIRNAME;
  LeftoverPlan plan;
  // Other accounts' workspaces may keep the seller's folders of their own configurations;
  // theirs are swept when they are active.
  plan.folders = {whole(data_root),    {workspaces, 0, {}},  whole(paths.recordings),
                  whole(paths.logs),   whole(paths.runtime), whole(paths.account_runtime),
                  whole(paths.exports)};
  const std::string workspace_root =
      json_text::text_or(json_text::object_or_empty(config, "paths"), "workspace_root");
  if (!text::trim(workspace_root).empty()) {
    plan.folders.push_back(whole(utils::resolve_project_path(workspace_root)));
  }
  // The publisher's copies: <outputs>/<category>/<date>/<session>/<segment>_<final clip>.
  plan.folders.push_back({paths.outputs, 3, [](std::size_t level, std::string_view target) {
                            return level == 3 && is_published_copy_name(target);
                          }});
  for (const fs::path& file :
       {utils::CONFIG_PATH(), settings_file, vocabulary::vocabulary_path(config),
        vocabulary::observation_path(config)}) {
    plan.folders.push_back(own_file(file));
  }
  plan.left_out.push_back(workspaces);
  leave_out_sellers_folders(paths, plan.left_out);
  // The installation's configuration keeps its own folders, in the data root by default, while
  // an account's workspace is active.
  try {
    leave_out_sellers_folders(
        utils::get_project_paths(utils::read_optional_json_object(utils::CONFIG_PATH())),
        plan.left_out);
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
      for (const fs::path& folder : swept.displaced) {
        logger->warn("遗留临时文件清理跳过了已被链接或其他文件夹替换的目录：{}", folder.string());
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
