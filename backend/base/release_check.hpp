// The release-readiness report: the maintainers' check over a source tree that every file a
// release needs exists and is tracked, the version numbers agree, the client's configuration
// template holds no developer paths or secrets, no secret or runtime artefact is tracked and
// the working tree is clean. Thread-safe; blocks while git runs.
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

// The checks over `root` (default: the source tree this program was built from), in their
// fixed order. Never throws: every reading problem becomes a result. git is asked about
// `root` alone: a repository that merely encloses it is never read.
std::vector<CheckResult> run_release_checks(const std::filesystem::path& root);
std::vector<CheckResult> run_release_checks();

// {ready, errors, warnings, checks: [{level, code, message}]}.
Json release_report(const std::filesystem::path& root);

// How the command line prints the report and what blocks a release.
struct CommandOptions {
  // The report as JSON rather than text.
  bool json = false;
  // A warning blocks as an error does.
  bool strict = false;
};

// The command line's work: prints the report over `root` as `options` say, and returns 1
// when there is an error (or, when strict, a warning), else 0.
int run_release_check_command(const std::filesystem::path& root, const CommandOptions& options,
                              std::ostream& out);

}  // namespace vosketra::release_check
