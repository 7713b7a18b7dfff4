#include "vosketra/platform/keep_awake.hpp"

#include <chrono>

#include "vosketra/platform/error.hpp"
#include "vosketra/platform/process.hpp"

// Linux holds a logind inhibitor through systemd-inhibit for as long as that child runs.
namespace vosketra::platform {
namespace {

// systemd-inhibit refuses at once when logind cannot be reached; one that still runs after
// this long holds its inhibitor.
constexpr auto kRefusalWindow = std::chrono::milliseconds(300);

}  // namespace

KeepAwake::KeepAwake() = default;

KeepAwake::~KeepAwake() { release(); }

bool KeepAwake::acquire(bool keep_display_on) {
  release();
  if (!find_program("systemd-inhibit")) {
    return false;
  }
  // The inhibitor lives as long as `cat` reads our pipe: closing it, or this process dying,
  // ends it, so no inhibitor outlives the monitor.
  SpawnOptions options;
  options.argv = {"systemd-inhibit", keep_display_on ? "--what=sleep:idle" : "--what=sleep",
                  "--who=Vosketra",  "--why=直播监控与录制进行中",
                  "--mode=block",    "cat"};
  options.standard_input = StreamSpec::pipe();
  options.standard_output = StreamSpec::null();
  options.standard_error = StreamSpec::null();
  options.end_with_parent = true;
  try {
    auto child = std::make_unique<ChildProcess>(ChildProcess::spawn(options));
    if (child->wait_for(kRefusalWindow)) {
      return false;
    }
    holder_ = std::move(child);
    return true;
  } catch (const PlatformError&) {
    return false;
  }
}

void KeepAwake::release() noexcept {
  if (!holder_) {
    return;
  }
  try {
    holder_->close_stdin();
    if (!holder_->wait_for(std::chrono::seconds(2))) {
      holder_->kill();
      holder_->wait_for(std::chrono::seconds(2));
    }
  } catch (const std::exception&) {
    // The child is reaped in the background; the inhibitor ends with it either way.
  }
  holder_.reset();
}

}  // namespace vosketra::platform
