// The owner of the process's stop requests from outside (an interrupt from the console, a
// polite termination request): while one object lives, such a request only marks it and sets
// a flag; a thread of the program notices and does the logging and stopping. Owners nest and
// belong to one thread: the newest one receives, each gives the requests back on leaving.
#pragma once

#include <atomic>
#include <initializer_list>
#include <optional>

namespace vosketra::platform {

enum class StopSignal {
  interrupt,  // the console's interrupt (Ctrl+C)
  terminate,  // a polite termination request from another process
};

class StopSignals {
 public:
  // Takes over `which` for the lifetime of the object and remembers how they were handled
  // before. A request then records itself here and, when `flag` is given, sets it; the flag
  // must outlive this object. Never throws.
  explicit StopSignals(std::atomic<bool>* flag = nullptr,
                       std::initializer_list<StopSignal> which = {StopSignal::interrupt,
                                                                  StopSignal::terminate});
  // Puts the earlier handling back, then raises again a request that was received and not
  // taken, so the earlier owner (or the default action) still sees it.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The latest request received and not yet taken. Safe from any thread.
  std::optional<StopSignal> received() const;
  // The same, and from now on it counts as handled: it is not raised again on leaving.
  std::optional<StopSignal> take();

 private:
  int slot_;
  int previous_receiver_[2];
  bool owns_[2] = {false, false};
};

}  // namespace vosketra::platform
