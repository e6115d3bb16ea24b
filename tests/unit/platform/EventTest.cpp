/*
 * Checks the waiting rules of Event: a manual-reset event stays set until Reset, an auto-reset one
 * is used up by the wait that sees it, and WaitAny uses up only the event it reports.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/win/Event.h"
#include "platform/win/Tick.h"

TEST(Event, ManualResetStaysSetAutoResetIsConsumed) {
  Event manual(true), autoReset(false);
  manual.Set();
  autoReset.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(autoReset.Wait(0));
  EXPECT_FALSE(autoReset.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));
  EXPECT_FALSE(manual.Wait(20));  // times out
}

TEST(Event, WaitAnyReportsTheFirstSetAndConsumesOnlyIt) {
  Event a(false), b(false);
  EXPECT_EQ(Event::WaitAny(a, b, 0), WAIT_TIMEOUT);
  EXPECT_EQ(Event::WaitAny(a, b, 10), WAIT_TIMEOUT);
  a.Set();
  b.Set();
  EXPECT_EQ(Event::WaitAny(a, b, 0), WAIT_OBJECT_0);  // lowest index wins
  EXPECT_EQ(Event::WaitAny(a, b, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(Event::WaitAny(a, b, 0), WAIT_TIMEOUT);
}

TEST(Event, WaitAnyWakesWhenTheOtherThreadSets) {
  Event a(true), b(false);
  // The sleep lets the main thread enter its endless wait first, though either order gives the
  // same result.
  std::thread setter([&] {
    Sleep(20);
    b.Set();
  });
  EXPECT_EQ(Event::WaitAny(a, b, INFINITE), WAIT_OBJECT_0 + 1);
  setter.join();
  EXPECT_FALSE(b.IsSet());
}

// Many waiters and setters at once: every auto-reset signal is consumed by exactly one waiter.
TEST(Event, AutoResetHandsEachSignalToOneWaiter) {
  // stop is manual-reset so that one Set ends all four waiters.
  Event ev(false), stop(true);
  std::atomic<int> woken{0};
  constexpr int kSignals = 200;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      while (Event::WaitAny(stop, ev, INFINITE) == WAIT_OBJECT_0 + 1) woken.fetch_add(1);
    });
  }
  for (int i = 0; i < kSignals; ++i) {
    // A second Set on an event still set would merge with the first, so each signal must be
    // consumed before the next.
    ev.Set();
    while (ev.IsSet()) std::this_thread::yield();
  }
  while (woken.load() < kSignals) std::this_thread::yield();
  stop.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kSignals);
}
