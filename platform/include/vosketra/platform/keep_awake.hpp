// Keeping the machine from sleeping while a monitor runs, through whatever the system offers
// for it; where that is missing or refused the request reports failure.
// A KeepAwake object belongs to one thread.
#pragma once

#include <memory>

namespace vosketra::platform {

class ChildProcess;

class KeepAwake {
 public:
  KeepAwake();
  ~KeepAwake();  // releases
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Asks the system not to sleep (and with `keep_display_on` not to blank or idle) until
  // release() or the end of this process. True when the request is in force; false when the
  // system offers no such facility or refused it. Blocks for a fraction of a second.
  bool acquire(bool keep_display_on);
  // Ends the request; nothing when none is held. Never throws.
  void release() noexcept;
  bool held() const { return holder_ != nullptr; }

 private:
  std::unique_ptr<ChildProcess> holder_;
};

}  // namespace vosketra::platform
