#include "vosketra/platform/stop_signals.hpp"

#include <signal.h>

#include <cstdlib>

namespace vosketra::platform {
namespace {

// Nesting deeper than this is a programming error; two levels (monitor, recorder) are used.
constexpr int kMaximumDepth = 8;
constexpr int kKinds = 2;
constexpr int kNumbers[kKinds] = {SIGINT, SIGTERM};

// What the handler touches lives in static storage, so a request that lands while an owner
// is being destroyed never writes into freed memory. Only lock-free atomics are used there.
struct Slot {
  std::atomic<int> received{0};
  std::atomic<std::atomic<bool>*> flag{nullptr};
  struct sigaction previous[kKinds] {};
};

Slot g_slots[kMaximumDepth];
std::atomic<int> g_depth{0};
// Per signal, the slot of the newest owner that took it over; -1 for none.
std::atomic<int> g_receiver[kKinds] = {-1, -1};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

int kind_of(StopSignal signal) { return signal == StopSignal::interrupt ? 0 : 1; }

std::optional<StopSignal> signal_of(int number) {
  if (number == SIGINT) {
    return StopSignal::interrupt;
  }
  if (number == SIGTERM) {
    return StopSignal::terminate;
  }
  return std::nullopt;
}

extern "C" void note_stop_signal(int number) {
  const int kind = number == SIGINT ? 0 : 1;
  const int slot = g_receiver[kind].load();
  if (slot < 0) {
    return;
  }
  g_slots[slot].received.store(number);
  if (std::atomic<bool>* flag = g_slots[slot].flag.load()) {
    flag->store(true);
  }
}

}  // namespace

StopSignals::StopSignals(std::atomic<bool>* flag, std::initializer_list<StopSignal> which)
    : slot_(g_depth.fetch_add(1)), previous_receiver_{-1, -1} {
  if (slot_ >= kMaximumDepth) {
    std::abort();
  }
  Slot& slot = g_slots[slot_];
  slot.received.store(0);
  slot.flag.store(flag);
  struct sigaction action {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  for (const StopSignal signal : which) {
    const int kind = kind_of(signal);
    if (owns_[kind]) {
      continue;
    }
    owns_[kind] = true;
    // The slot receives before the handler is in place, so no request finds nobody.
    previous_receiver_[kind] = g_receiver[kind].exchange(slot_);
    ::sigaction(kNumbers[kind], &action, &slot.previous[kind]);
  }
}

StopSignals::~StopSignals() {
  Slot& slot = g_slots[slot_];
  // The earlier handling comes back first, then the earlier owner receives, and only then is
  // this slot read: a request in between reaches one of them and is never lost.
  for (int kind = 0; kind < kKinds; ++kind) {
    if (owns_[kind]) {
      ::sigaction(kNumbers[kind], &slot.previous[kind], nullptr);
    }
  }
  for (int kind = 0; kind < kKinds; ++kind) {
    if (owns_[kind]) {
      g_receiver[kind].store(previous_receiver_[kind]);
    }
  }
  const int pending = slot.received.exchange(0);
  slot.flag.store(nullptr);
  g_depth.fetch_sub(1);
  if (pending != 0) {
    ::raise(pending);
  }
}

std::optional<StopSignal> StopSignals::received() const {
  return signal_of(g_slots[slot_].received.load());
}

std::optional<StopSignal> StopSignals::take() {
  return signal_of(g_slots[slot_].received.exchange(0));
}

}  // namespace vosketra::platform
