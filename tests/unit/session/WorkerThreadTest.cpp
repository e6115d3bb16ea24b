/*
 * Checks the life of a worker: a single turn or a loop of Process, pausing, stopping, and what
 * becomes of the completion command given at the start. TestWorker runs a test's lambda as
 * Process, and Owner is a running command thread that receives completions. The completion goes to
 * the owner when the work ends by itself or through Stop; it is destroyed unposted when there is
 * no owner, when the start is refused or when the worker is destroyed. The worker runs alongside
 * the test, so tests wait for a turn, a state or an event before they act.
 */
#include "session/WorkerThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "SessionTestSupport.h"

using namespace session_test;
using namespace std::chrono_literals;

namespace {

constexpr HRESULT kReadError = MakeHResult(0x80040200u);
CommandItem* const kNoCompletion = nullptr;

class TestWorker : public WorkerThread {
 public:
  // Must happen in this destructor: the thread calls the Process override and body, and both are
  // gone by the time the base destructor runs.
  ~TestWorker() override { Shutdown(); }
  using WorkerThread::StopEvent;
  // Null when the completion is not a Report.
  Report* CompletionReport() { return dynamic_cast<Report*>(Completion()); }

  std::function<HRESULT(TestWorker&)> body;
  std::atomic<int> turns{0};

 protected:
  HRESULT Process() override {
    // Counted before body runs, so a body sees the number of its own turn, starting at 1.
    ++turns;
    // Without a body each turn succeeds, so a loop goes on until it is stopped.
    return body ? body(*this) : S_OK;
  }
};

// An owner that has started, so that completion commands posted to it run.
struct Owner : TestThread {
  Owner() {
    // Set before Start, because the owner's thread reads the hook without a lock.
    onCommand = [this](CommandItem& c) {
      // TestThread records a command after this hook, so once WaitRan returns, reported already
      // holds the result.
      if (auto* report = dynamic_cast<Report*>(&c)) reported = report->result;
    };
    Start();
  }
  // Ends the thread while reported still exists; the base destructor would come too late for the
  // hook that writes it.
  ~Owner() override { Shutdown(); }
  std::atomic<HRESULT> reported{0};
};

TEST(WorkerThread, OnceRunsProcessOnceAndPostsItsCompletion) {
  Owner owner;
  TestWorker w;
  ASSERT_EQ(w.StartOnce(&owner, std::make_unique<Report>(7, 20), 0), 0);
  ASSERT_TRUE(owner.WaitRan(1));
  EXPECT_EQ(owner.Ran(), std::vector<int>{7});
  // Process has returned by itself, but the worker still has a thread to end, so Stop answers 0
  // and not 1.
  EXPECT_EQ(w.Stop(), 0);
  EXPECT_EQ(w.turns.load(), 1);
  EXPECT_EQ(w.GetState(), ThreadState::Stopped);
}

TEST(WorkerThread, StartWhileRunningRefusesAndDestroysTheNewCompletion) {
  for (bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "loop" : "once");
    // Declared outside the worker's scope, as the first completion is destroyed only along with
    // the worker.
    std::atomic<int> destroyed{0};
    Event gate(true);
    {
      TestWorker w;
      w.body = [&](TestWorker&) {
        gate.Wait(kLongMs);
        return S_OK;
      };
      auto start = [&](int id) {
        auto completion = std::make_unique<Probe>(id, 20, &destroyed);
        return loop ? w.StartLoop(1, nullptr, std::move(completion), 0) : w.StartOnce(nullptr, std::move(completion), 0);
      };
      ASSERT_EQ(start(1), 0);
      // The second start must meet a worker that is surely inside Process.
      ASSERT_TRUE(WaitUntil([&] { return w.turns > 0; }));
      EXPECT_EQ(start(2), 1);
      EXPECT_EQ(destroyed.load(), 1);
      // Opened before the worker leaves scope, or its shutdown would sit waiting for Process.
      gate.Set();
    }
    EXPECT_EQ(destroyed.load(), 2) << "the first completion had no owner to go to";
  }
}

TEST(WorkerThread, LoopRunsUntilProcessFailsAndReportsWhy) {
  Owner owner;
  TestWorker w;
  w.body = [](TestWorker& self) {
    // Turns 1 and 2 succeed and turn 3 fails, hence the count of 3 below.
    if (self.turns < 3) return S_OK;
    // Filled in before the failure is returned, because the failure ends the loop and sends the
    // report off.
    self.CompletionReport()->result = kReadError;
    return E_FAIL;
  };
  ASSERT_EQ(w.StartLoop(0, &owner, std::make_unique<Report>(0, 20), 0), 0);
  ASSERT_TRUE(owner.WaitRan(1));
  EXPECT_EQ(owner.reported.load(), kReadError);
  EXPECT_EQ(w.turns.load(), 3);
  EXPECT_EQ(w.Stop(), 0);
}

TEST(WorkerThread, StopEndsTheLoopAndStillPostsItsCompletion) {
  Owner owner;
  TestWorker w;
  ASSERT_EQ(w.StartLoop(1, &owner, std::make_unique<Report>(3, 20), 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return w.turns >= 2; }));
  EXPECT_EQ(w.Stop(), 0);
  ASSERT_TRUE(owner.WaitRan(1));
  EXPECT_EQ(owner.Ran(), std::vector<int>{3});
  EXPECT_EQ(w.GetState(), ThreadState::Stopped);
  EXPECT_EQ(w.Stop(), 1) << "no thread left to stop";

  // The count carries on across starts, so the second run is judged against its value here.
  const int before = w.turns;
  ASSERT_EQ(w.StartLoop(1, &owner, std::make_unique<Report>(4, 20), 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return w.turns > before; }));
  EXPECT_EQ(w.Stop(), 0);
  ASSERT_TRUE(owner.WaitRan(2));
}

TEST(WorkerThread, PausedLoopRunsNoTurnUntilResumed) {
  TestWorker w;
  ASSERT_EQ(w.StartLoop(1, nullptr, kNoCompletion, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return w.turns > 0 && w.GetState() == ThreadState::Running; }));
  EXPECT_EQ(w.Pause(), 0);
  EXPECT_EQ(w.GetState(), ThreadState::Paused);
  // Read after Pause has returned, when no turn is in progress any more that could still raise it.
  const int paused = w.turns;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.turns.load(), paused);
  EXPECT_EQ(w.Pause(), 1) << "only a running worker pauses";

  EXPECT_EQ(w.Resume(), 0);
  ASSERT_TRUE(WaitUntil([&] { return w.turns > paused; }));
  EXPECT_EQ(w.PauseAsync(), 0);
  // PauseAsync only asks, so the state has to be waited for, unlike after Pause.
  ASSERT_TRUE(WaitUntil([&] { return w.GetState() == ThreadState::Paused; }));
  EXPECT_EQ(w.Stop(), 0) << "a paused worker stops";
}

TEST(WorkerThread, OperationsOutsideTheRunningState) {
  TestWorker w;
  // On a worker that was never started, Pause and Stop answer 1 while Resume is an error.
  EXPECT_EQ(w.Pause(), 1);
  EXPECT_EQ(w.Resume(), E_FAIL);
  EXPECT_EQ(w.Stop(), 1);
  EXPECT_EQ(w.GetState(), ThreadState::Stopped);
  EXPECT_EQ(w.Resume(), E_FAIL);
}

TEST(WorkerThread, DestroyedWorkerDoesNotPostItsCompletion) {
  Owner owner;
  std::atomic<int> destroyed{0};
  auto w = std::make_unique<TestWorker>();
  w->body = [](TestWorker& self) {
    // Holds the turn open until the stop is signalled, so the worker is destroyed in the middle of
    // Process.
    self.StopEvent().Wait(kLongMs);
    return S_OK;
  };
  ASSERT_EQ(w->StartLoop(0, &owner, std::make_unique<Probe>(1, 20, &destroyed), 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return w->turns > 0; }));
  w.reset();
  EXPECT_EQ(destroyed.load(), 1);
  // Puts the owner to work once more after the destruction; a posted completion would have added 1
  // to what it ran.
  auto after = MakeRequest<Request>(5);
  ASSERT_EQ(owner.SendRequest(after.Get(), kLongMs), S_OK);
  EXPECT_EQ(owner.Ran(), std::vector<int>{5});
}

TEST(WorkerThread, PauseAskedForAsTheLoopFailsDoesNotKeepItAlive) {
  Owner owner;
  TestWorker w;
  w.body = [](TestWorker& self) {
    // The pause request and the failure fall in the same turn. The failure has to win, or the loop
    // would sit paused and never report.
    self.PauseAsync();
    return E_FAIL;
  };
  ASSERT_EQ(w.StartLoop(0, &owner, std::make_unique<Report>(4, 20), 0), 0);
  ASSERT_TRUE(owner.WaitRan(1)) << "the loop must end and report";
  EXPECT_EQ(w.turns.load(), 1);
  EXPECT_EQ(w.Stop(), 0);
}

TEST(WorkerThread, StopPastItsTimeOutSaysSoAndStillWaitsForProcess) {
  Owner owner;
  TestWorker w;
  Event entered(true), gate(true);
  w.body = [&](TestWorker&) {
    entered.Set();
    gate.Wait(kLongMs);
    return S_OK;
  };
  ASSERT_EQ(w.StartLoop(0, &owner, std::make_unique<Report>(4, 20), 0), 0);
  ASSERT_TRUE(entered.Wait(kLongMs));
  // Stop blocks until Process returns, so it runs on its own thread while the test keeps hold of
  // the gate.
  auto stopper = std::async(std::launch::async, [&] { return w.Stop(10); });
  ASSERT_TRUE(WaitUntil([&] { return w.StopEvent().IsSet(); }));
  // Far past the stop's time-out: the stop must still be waiting, not have ended the thread.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(stopper.wait_for(0ms), std::future_status::timeout);
  gate.Set();
  // The thread has ended by now, yet the answer is 1 because the time-out passed first.
  EXPECT_EQ(stopper.get(), 1);
  ASSERT_TRUE(owner.WaitRan(1)) << "Process finished and the completion was posted";
}

// Run under the thread sanitizer.
TEST(WorkerThread, RacingStartPauseResumeAndStopStayConsistent) {
  std::atomic<int> created{0}, destroyed{0};
  {
    // The owner is declared first, so it outlives the worker that posts to it.
    Owner owner;
    TestWorker w;
    std::atomic<bool> go{false};
    auto mixer = [&](unsigned seed) {
      // Fixed seeds repeat each thread's sequence of calls; only the interleaving varies between
      // runs.
      std::minstd_rand rng(seed);
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 150; ++i) {
        switch (rng() % 5) {
          case 0: w.Pause(); break;
          case 1: w.PauseAsync(); break;
          case 2: w.Resume(); break;
          case 3: w.Stop(); break;
          case 4:
            // Counted whether or not the start is accepted, since a refused completion has to be
            // destroyed as well.
            ++created;
            w.StartLoop(1, &owner, std::make_unique<Probe>(i, 20, &destroyed), 0);
            break;
        }
      }
    };
    std::vector<std::thread> threads;
    for (unsigned seed = 1; seed <= 3; ++seed) threads.emplace_back(mixer, seed);
    go = true;
    for (auto& th : threads) th.join();
    w.Stop();
    EXPECT_EQ(w.GetState(), ThreadState::Stopped);
  }
  // Checked after worker and owner are gone, when no completion can still be queued. A leak would
  // leave destroyed below created.
  EXPECT_EQ(destroyed.load(), created.load());
}

}  // namespace
