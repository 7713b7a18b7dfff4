// The release-readiness report: the maintainers' check over a source tree that every file a
// release needs exists and is tracked, the version numbers agree, the client's configuration
// template holds no developer paths or secrets, no secret or runtime artefact is tracked and
// the working tree is clean; it names the version and commit the program was built from.
// Thread-safe. Only ask_git runs a program (git, in the maintainers' own tree).
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"

namespace vosketra::release_check {

enum class CheckLevel { pass, warning, error };

struct CheckResult {
  CheckLevel level;
  std::string code;
  std::string message;
};

// "pass", "warning" or "error".
std::string_view level_text(CheckLevel level);

// The files a release of this repository needs, relative to its root, in a fixed order.
const std::vector<std::string>& release_required_files();

// What version control says of a source tree: whether it is a work tree, its tracked files and
// its uncommitted entries. Empty for a folder nobody asked, as an installation's data root.
struct VersionControl {
  bool work_tree = false;
  std::vector<std::string> tracked;
  std::vector<std::string> dirty;
};

// What git says of `root` itself (a repository that merely encloses it is never read), for the
// maintainers' command line over their own source tree. Runs git there, with the settings that
// tree keeps: never ask it about a folder of the seller's. Empty when git cannot tell.
VersionControl ask_git(const std::filesystem::path& root);

// The checks over `root`, in their fixed order, the first naming the build's version and commit
// (a warning when the build recorded no commit); the version control checks read
// `version_control` (by default a root without version control). Reads files only, each the
// one way (vosketra/platform/file_reading.hpp): runs no program. Never throws: every reading
// problem becomes a result.
std::vector<CheckResult> run_release_checks(const std::filesystem::path& root,
                                            const VersionControl& version_control = {});

// {ready, errors, warnings, checks: [{level, code, message}]} of run_release_checks.
Json release_report(const std::filesystem::path& root, const VersionControl& version_control = {});

// How the command line prints the report and what blocks a release.
struct CommandOptions {
  // The report as JSON rather than text.
  bool json = false;
  // A warning blocks as an error does.
  bool strict = false;
};

// The maintainers' command line: prints the report over their source tree `root`, with what git
// says of it (ask_git), as `options` say, and returns 1 when there is an error (or, when strict,
// a warning), else 0.
int run_release_check_command(const std::filesystem::path& root, const CommandOptions& options,
                              std::ostream& out);

}  // namespace vosketra::release_check
