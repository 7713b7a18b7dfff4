/*
 * Checks how an owner of the stop signals takes over from the handling before it and gives way
 * again. Signal handling belongs to the whole process, so the fixture installs counting handlers
 * before a test builds an owner and restores the saved ones afterwards. A raised signal is held by
 * the newest owner until it is taken; one still held when the owner is destroyed goes on to
 * whatever handled the signal before.
 */
#include "vosketra/platform/stop_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>

namespace vosketra::platform {
namespace {

// A signal handler writes these, hence the volatile sig_atomic_t type.
volatile std::sig_atomic_t g_earlier_interrupts = 0;
volatile std::sig_atomic_t g_earlier_terminations = 0;

extern "C" void count_earlier(int number) {
  if (number == SIGINT) {
    g_earlier_interrupts = g_earlier_interrupts + 1;
  } else {
    g_earlier_terminations = g_earlier_terminations + 1;
  }
}

// Stands in for the handling a program had before an owner took over: a counter, so a request
// that reaches it is seen and one that does not is provably absent.
class StopSignalsTest : public ::testing::Test {
 protected:
  // The counters are globals that outlive a test, so each test starts them from zero.
  StopSignalsTest() {
    g_earlier_interrupts = 0;
    g_earlier_terminations = 0;
    struct sigaction action {};
    action.sa_handler = count_earlier;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &saved_interrupt_);
    ::sigaction(SIGTERM, &action, &saved_terminate_);
  }
  ~StopSignalsTest() override {
    ::sigaction(SIGINT, &saved_interrupt_, nullptr);
    ::sigaction(SIGTERM, &saved_terminate_, nullptr);
  }

 private:
  struct sigaction saved_interrupt_ {};
  struct sigaction saved_terminate_ {};
};

TEST_F(StopSignalsTest, ARequestMarksTheOwnerAndItsFlagOnly) {
  struct Case {
    int number;
    StopSignal expected;
  } cases[] = {{SIGINT, StopSignal::interrupt}, {SIGTERM, StopSignal::terminate}};
  for (const auto& item : cases) {
    std::atomic<bool> flag{false};
    {
      StopSignals owner(&flag);
      EXPECT_FALSE(owner.received());
      std::raise(item.number);
      EXPECT_TRUE(flag.load()) << item.number;
      EXPECT_EQ(owner.received(), item.expected) << item.number;
      EXPECT_EQ(owner.take(), item.expected) << item.number;
      EXPECT_FALSE(owner.received()) << item.number;
    }
    // Taken: not raised again on leaving.
    EXPECT_EQ(g_earlier_interrupts + g_earlier_terminations, 0) << item.number;
  }
  // The earlier handling is back, so the counters above would have seen a request.
  std::raise(SIGINT);
  std::raise(SIGTERM);
  EXPECT_EQ(g_earlier_interrupts, 1);
  EXPECT_EQ(g_earlier_terminations, 1);
}

TEST_F(StopSignalsTest, ARequestNotTakenReachesTheEarlierHandlingOnLeaving) {
  {
    StopSignals owner;
    std::raise(SIGTERM);
    // Still zero: the owner holds the request until its block ends.
    EXPECT_EQ(g_earlier_terminations, 0);
  }
  EXPECT_EQ(g_earlier_terminations, 1);
  EXPECT_EQ(g_earlier_interrupts, 0);
}

TEST_F(StopSignalsTest, TheNewestOwnerReceivesAndHandsAnUntakenRequestOutwards) {
  std::atomic<bool> outer_flag{false};
  std::atomic<bool> inner_flag{false};
  StopSignals outer(&outer_flag);
  {
    StopSignals inner(&inner_flag);
    std::raise(SIGINT);
    EXPECT_EQ(inner.received(), StopSignal::interrupt);
    EXPECT_TRUE(inner_flag.load());
    // The outer owner sees nothing while the inner one lives. The inner one leaves without taking
    // the request, which then marks the outer owner and its flag.
    EXPECT_FALSE(outer.received());
    EXPECT_FALSE(outer_flag.load());
  }
  EXPECT_EQ(outer.received(), StopSignal::interrupt);
  EXPECT_TRUE(outer_flag.load());
  EXPECT_EQ(outer.take(), StopSignal::interrupt);
  EXPECT_EQ(g_earlier_interrupts, 0);
}

TEST_F(StopSignalsTest, AnOwnerOfTheInterruptLeavesTerminationAlone) {
  // With only the interrupt listed, SIGTERM keeps the counting handler and is counted at once.
  StopSignals owner(nullptr, {StopSignal::interrupt});
  std::raise(SIGTERM);
  EXPECT_FALSE(owner.received());
  EXPECT_EQ(g_earlier_terminations, 1);
  std::raise(SIGINT);
  EXPECT_EQ(owner.take(), StopSignal::interrupt);
  EXPECT_EQ(g_earlier_interrupts, 0);
}

// The child process reaches _Exit(0) only if the request gets lost, so death by SIGTERM proves
// that the owner's end passed it on to the default handling.
TEST(StopSignalsDeathTest, AnUntakenRequestStillEndsAProgramWithDefaultHandling) {
  EXPECT_EXIT(
      {
        std::signal(SIGTERM, SIG_DFL);
        {
          StopSignals owner;
          std::raise(SIGTERM);
        }
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace vosketra::platform
