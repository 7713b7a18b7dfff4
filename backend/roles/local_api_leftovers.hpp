// The API generation's sweep of its writers' leftover temporaries: which folders it covers and
// which temporaries in each are the product's own, and the one background pass that does it
// once the first snapshot has been answered. The plan is stateless; a LeftoverSweep object is
// safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json_value.hpp"
#include "base/leftover_temporaries.hpp"
#include "base/logging.hpp"

namespace vosketra::local_api_leftovers {

// Within the 15 bytes the kernel keeps of a thread's name.
inline constexpr std::string_view kThreadName = "vosket-leftover";

// What a sweep covers: the folders the product's writers write and which temporaries in each
// are theirs, and the seller's folders that no walk enters.
struct LeftoverPlan {
  std::vector<leftover_temporaries::SweptFolder> folders;
  std::vector<std::filesystem::path> left_out;
  // The folders, as named, that the plan leaves out because their resolution went through a
  // link.
  std::vector<std::filesystem::path> passed_over;
};

// The plan for `config`, whose settings are saved to `settings_file`, made at `now`: whole the
// data root (of its workspaces only the active one) and the recordings, logs, runtime and
// exports folders, less the import and outputs folders wherever they lie; in the outputs folder
// only the temporaries of published copies; beside each configured file kept elsewhere (the
// installation's and the settings' configuration, the learned corrections and observations)
// only that file's own; in the user's Downloads folder only the account export's, all those
// written before `now`. Each folder is the one the process's configuration resolved (the data
// root PROJECT_ROOT); one whose resolution went through a link is passed over. Throws when the
// configuration names no project folders.
LeftoverPlan leftover_plan(const Json& config, const std::filesystem::path& settings_file,
                           std::chrono::system_clock::time_point now);

// Whether `target_name` is the name the publisher gives a final clip's copy in the outputs
// folder: "<segment>_clip_<id>_final.mp4".
bool is_published_copy_name(std::string_view target_name);

// The sweep of the plan `plan` makes, as one pass: removes the old temporaries and logs how
// many, or why it could not, and each folder passed over because a link or another folder had
// taken its place. The plan is made and its top folders are held here, before the pass: call
// it before the first snapshot that begins the pass, so that a folder swapped for a link later
// is never followed. Never throws.
std::function<void(std::stop_token)> sweep_pass(const std::function<LeftoverPlan()>& plan,
                                                logging::Logger logger);

// One background pass on a thread of its own named kThreadName, at the lowest priority the
// platform gives it, begun at most once.
class LeftoverSweep {
 public:
  explicit LeftoverSweep(std::function<void(std::stop_token)> pass);
  // stop().
  ~LeftoverSweep();
  LeftoverSweep(const LeftoverSweep&) = delete;
  LeftoverSweep& operator=(const LeftoverSweep&) = delete;

  // Begins the pass unless it has begun before or stop() has been called; returns at once.
  void start();
  // Asks a pass under way to end, waits until it has, and keeps any later start() from
  // beginning one.
  void stop();

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::function<void(std::stop_token)> pass_;
  std::jthread thread_;
};

}  // namespace vosketra::local_api_leftovers
