#include "session/MainThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "SessionTestSupport.h"
#include "session/WorkerThread.h"

using namespace session_test;
using namespace std::chrono_literals;

namespace {

// A request with room for its handler to write into: a handler working on a freed request
// shows up under the address sanitizer.
struct PayloadRequest : Request {
  explicit PayloadRequest(int32_t code) : Request(code) {}
  int payload[16] = {};

 protected:
  ~PayloadRequest() override = default;
};

void Fill(Request& r) {
  for (int& v : static_cast<PayloadRequest&>(r).payload) v = 1;
}

bool WaitRunning(TestThread& t) {
  return WaitUntil([&] { return t.GetState() == ThreadState::Running; });
}

struct IdleWorker : WorkerThread {
  ~IdleWorker() override { Shutdown(); }
  HRESULT Process() override { return S_OK; }
};

TEST(MainThread, RunsCommandsPostedBeforeStartInPriorityOrder) {
  TestThread t;
  const std::pair<int, int32_t> posted[] = {{0, 2}, {1, 20}, {2, 20}, {3, 99}, {4, 100}};
  for (auto [id, priority] : posted) ASSERT_EQ(t.PostCommand(std::make_unique<Probe>(id, priority)), S_OK);
  ASSERT_EQ(t.Start(), 0);
  ASSERT_TRUE(t.WaitRan(5));
  EXPECT_EQ(t.Ran(), (std::vector<int>{4, 3, 1, 2, 0}));
}

TEST(MainThread, ClockKeepsCountingAcrossTheTickWrap) {
  struct Case {
    const char* name;
    std::vector<DWORD> ticks;
    std::vector<uint64_t> clock;
  };
  const Case cases[] = {
      {"one wrap", {0xFFFFFF00, 0xFFFFFFFF, 0x0, 0x100}, {0xFFFFFF00, 0xFFFFFFFF, 0x1'0000'0000, 0x1'0000'0100}},
      {"two wraps in big steps",
       {0xF0000000, 0x10000000, 0xF0000000, 0x10000000},
       {0xF0000000, 0x1'1000'0000, 0x1'F000'0000, 0x2'1000'0000}},
      {"no ticks, no time", {5, 5}, {5, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTick tick(0);
    TestThread main;
    IdleWorker worker;
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      FakeTick::Set(c.ticks[i]);
      main.UpdateTime();
      worker.UpdateTime();
      EXPECT_EQ(main.GetTime(), c.clock[i]);
      EXPECT_EQ(worker.GetTime(), c.clock[i]);
    }
  }
}

// The timed command is due just after the tick counter wraps; until then it sits at the front
// and holds back the lower priority behind it, while a higher priority overtakes it.
TEST(MainThread, TimedCommandNotYetDueHoldsBackLowerPrioritiesAcrossTheWrap) {
  FakeTick tick(0xFFFF'FE00);
  TestThread t;
  t.UpdateTime();
  ASSERT_EQ(t.Start(), 0);
  ASSERT_EQ(t.PostCommand(std::make_unique<KeepAliveCommand>(t.GetTime() + 0x300)), S_OK);
  ASSERT_EQ(t.PostCommand(std::make_unique<Probe>(1, 1)), S_OK);
  auto overtaking = MakeRequest<Request>(2);
  ASSERT_EQ(t.SendRequest(overtaking.Get(), kLongMs), S_OK);
  ASSERT_TRUE(t.WaitTurns(5));
  EXPECT_EQ(t.Ran(), std::vector<int>{2});

  FakeTick::Advance(0x400);
  ASSERT_TRUE(t.WaitRan(3));
  EXPECT_EQ(t.Ran(), (std::vector<int>{2, kKeepAliveCode, 1}));
  t.Stop();
}

TEST(MainThread, SendRequestFailsWhenNoThreadRuns) {
  struct Case {
    const char* name;
    void (*setUp)(TestThread&);
  };
  const Case cases[] = {
      {"never started", [](TestThread&) {}},
      {"stopped", [](TestThread& t) {
         t.Start();
         t.Stop();
       }},
      {"refused by OnThreadStart",
       [](TestThread& t) {
         t.onStart = [] { return E_FAIL; };
         t.Start();
         WaitUntil([&] { return t.GetState() == ThreadState::Stopped; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestThread t;
    c.setUp(t);
    auto r = MakeRequest<Request>(5);
    r->SetResult(S_OK);
    EXPECT_EQ(t.SendRequest(r.Get(), kLongMs), E_FAIL);
    EXPECT_EQ(r->Result(), E_ABORT);
    EXPECT_TRUE(t.Ran().empty());
  }
}

TEST(MainThread, RequestWaitingForAThreadThatFailsToStartIsAborted) {
  TestThread t;
  Event gate(true);
  t.onStart = [&] {
    gate.Wait(kLongMs);
    return E_FAIL;
  };
  ASSERT_EQ(t.Start(), 0);
  auto r = MakeRequest<Request>(5);
  auto sent = std::async(std::launch::async, [&] { return t.SendRequest(r.Get(), INFINITE); });
  ASSERT_TRUE(WaitUntil([&] { return t.QueueSize() == 1; }));
  gate.Set();
  const bool returned = sent.wait_for(std::chrono::milliseconds(kLongMs)) == std::future_status::ready;
  if (!returned) t.Stop();  // frees the requester so the test can end
  ASSERT_TRUE(returned) << "requester left waiting for a thread that is gone";
  EXPECT_EQ(sent.get(), E_ABORT);
  EXPECT_EQ(r->Result(), E_ABORT);
  EXPECT_EQ(t.GetState(), ThreadState::Stopped);
}

TEST(MainThread, RequestTimingOutWhileQueuedIsRemovedUnhandled) {
  TestThread t;
  Event entered(true), gate(true);
  t.onCommand = [&](CommandItem&) {
    entered.Set();
    gate.Wait(kLongMs);
  };
  ASSERT_EQ(t.Start(), 0);
  t.PostCommand(std::make_unique<Probe>(1, 20));
  ASSERT_TRUE(entered.Wait(kLongMs));

  auto r = MakeRequest<Request>(5);
  EXPECT_EQ(t.SendRequest(r.Get(), 20), E_ABORT);
  EXPECT_EQ(r->Result(), E_ABORT);
  EXPECT_EQ(t.QueueSize(), 0u);

  gate.Set();
  auto after = MakeRequest<Request>(6);
  EXPECT_EQ(t.SendRequest(after.Get(), kLongMs), S_OK);
  EXPECT_EQ(t.Ran(), (std::vector<int>{1, 6}));
}

TEST(MainThread, RequestGivenUpWhileHandledStaysValidUntilTheHandlerIsDone) {
  TestThread t;
  Event entered(true), gate(true);
  std::atomic<HRESULT> seen{0};
  t.onRequest = [&](Request& r) {
    entered.Set();
    gate.Wait(kLongMs);
    Fill(r);
    r.SetResult(S_OK);
    seen = r.Result();
  };
  ASSERT_EQ(t.Start(), 0);
  // The requester's reference is gone as soon as SendRequest returns.
  auto requester = std::async(std::launch::async, [&] {
    auto r = MakeRequest<PayloadRequest>(5);
    return t.SendRequest(r.Get(), INFINITE);
  });
  ASSERT_TRUE(entered.Wait(kLongMs));
  auto stopper = std::async(std::launch::async, [&] { return t.Stop(); });
  EXPECT_EQ(requester.get(), E_ABORT);
  gate.Set();
  EXPECT_EQ(stopper.get(), 0);
  EXPECT_EQ(seen.load(), E_ABORT) << "a late result must not replace the abort the requester saw";
}

TEST(MainThread, StopPastItsTimeOutSaysSoAndStillWaitsForTheHandler) {
  TestThread t;
  Event entered(true), gate(true);
  std::atomic<bool> finished{false};
  t.onCommand = [&](CommandItem&) {
    entered.Set();
    gate.Wait(kLongMs);
    finished = true;
  };
  ASSERT_EQ(t.Start(), 0);
  t.PostCommand(std::make_unique<Probe>(1, 20));
  ASSERT_TRUE(entered.Wait(kLongMs));

  auto stopper = std::async(std::launch::async, [&] { return t.Stop(10); });
  ASSERT_TRUE(WaitUntil([&] { return t.StopRequested(); }));
  // Far past the stop's time-out: the stop must still be waiting, not have ended the thread.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(stopper.wait_for(0ms), std::future_status::timeout);
  gate.Set();
  EXPECT_EQ(stopper.get(), 1);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(t.exited);
  EXPECT_EQ(t.GetState(), ThreadState::Stopped);
}

// Time-outs of a few milliseconds race the loop taking the request; whichever way each race
// goes, no request may be freed while its handler uses it (checked by the sanitizers).
TEST(MainThread, RacingTimeOutsNeverFreeARequestInUseNorUndoAnAbort) {
  TestThread t;
  t.onRequest = [](Request& r) {
    Fill(r);
    std::this_thread::sleep_for(1ms);  // longer than most time-outs below: many end mid-handler
    Fill(r);
    r.SetResult(S_OK);
  };
  ASSERT_EQ(t.Start(), 0);
  std::atomic<bool> done{false};
  // Keeps the loop turning, so requests are taken close to their time-outs.
  std::thread poster([&] {
    for (int i = 0; !done; ++i) {
      t.PostCommand(std::make_unique<Probe>(i, 20));
      std::this_thread::sleep_for(100us);
    }
  });
  // Half of the aborted requests are kept to check, once every handler is done, that none
  // turned into a success after its requester was told it had been aborted.
  std::vector<RequestRef<PayloadRequest>> aborted;
  for (DWORD timeout : {0u, 1u, 2u}) {
    for (int i = 0; i < 100; ++i) {
      auto r = MakeRequest<PayloadRequest>(5);
      const HRESULT hr = t.SendRequest(r.Get(), timeout);
      EXPECT_TRUE(hr == S_OK || hr == E_ABORT) << hr;
      EXPECT_EQ(r->Result(), hr);
      if (hr == E_ABORT && i % 2) aborted.push_back(r);
    }
  }
  done = true;
  poster.join();
  EXPECT_EQ(t.Stop(), 0);
  for (const auto& r : aborted) EXPECT_EQ(r->Result(), E_ABORT);
}

TEST(MainThread, ResumeTellsWhetherThereWasAPauseToEnd) {
  struct Case {
    const char* name;
    void (*setUp)(TestThread&);
    HRESULT expected;
  };
  const Case cases[] = {
      {"never started", [](TestThread&) {}, E_FAIL},
      {"stopped", [](TestThread& t) {
         t.Start();
         t.Stop();
       }, E_FAIL},
      {"running, no pause queued", [](TestThread& t) {
         t.Start();
         WaitRunning(t);
       }, 1},
      {"paused by Pause", [](TestThread& t) {
         t.Start();
         WaitRunning(t);
         t.Pause(false);
       }, 0},
      {"paused by a pause request", [](TestThread& t) {
         t.Start();
         t.PauseAndWait(kLongMs);
       }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestThread t;
    c.setUp(t);
    EXPECT_EQ(t.Resume(false), c.expected);
    if (c.expected == 0) {
      EXPECT_TRUE(WaitRunning(t));
    }
  }
}

TEST(MainThread, PausedThreadRunsNothingUntilResumedAndFlushDropsTheQueue) {
  TestThread t;
  std::atomic<int> destroyed{0};
  ASSERT_EQ(t.Start(), 0);
  ASSERT_TRUE(WaitRunning(t));
  EXPECT_EQ(t.Pause(false), 0);
  EXPECT_EQ(t.GetState(), ThreadState::Paused);
  EXPECT_EQ(t.Pause(false), 1) << "only a running thread pauses";

  t.PostCommand(std::make_unique<Probe>(1, 20, &destroyed));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t.Ran(), std::vector<int>{kPauseCommandKind});
  EXPECT_EQ(t.Resume(false), 0);
  ASSERT_TRUE(t.WaitRan(2));

  // Signals left over from earlier pauses and resumes must not cut the next pause short.
  EXPECT_EQ(t.Resume(false), 1);
  ASSERT_EQ(t.PauseAndWait(kLongMs), S_OK);
  t.PostCommand(std::make_unique<Probe>(2, 20, &destroyed));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t.GetState(), ThreadState::Paused);
  EXPECT_EQ(t.Resume(true), 0);
  EXPECT_EQ(destroyed.load(), 2) << "one ran, one was flushed";

  ASSERT_TRUE(WaitRunning(t));
  EXPECT_EQ(t.Pause(true), 0);
  EXPECT_EQ(t.GetState(), ThreadState::Paused);
  EXPECT_EQ(t.Resume(false), 0);

  auto after = MakeRequest<Request>(7);
  EXPECT_EQ(t.SendRequest(after.Get(), kLongMs), S_OK);
  EXPECT_EQ(t.Ran(), (std::vector<int>{kPauseCommandKind, 1, kPauseCommandKind, 7}));
}

TEST(MainThread, RefusedPostsDestroyOwnedCommands) {
  TestThread t;  // never started, so the queue keeps what it gets
  std::atomic<int> destroyed{0};
  EXPECT_EQ(t.PostCommand(static_cast<CommandItem*>(nullptr)), E_FAIL);
  EXPECT_EQ(t.PostReplacing(static_cast<CommandItem*>(nullptr)), E_POINTER);
  auto refused = std::make_unique<Probe>(1, 20, &destroyed);
  refused->canQueue = E_INVALIDARG;
  EXPECT_EQ(t.PostCommand(std::move(refused)), E_INVALIDARG);
  auto throwing = std::make_unique<Probe>(2, 20, &destroyed);
  throwing->throwOnQueue = true;
  EXPECT_EQ(t.PostCommand(std::move(throwing)), E_FAIL);
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_EQ(t.QueueSize(), 0u);
}

TEST(MainThread, PostReplacingKeepsOneCopyPerKindAndCode) {
  TestThread t;
  t.PostReplacing(std::make_unique<KeepAliveCommand>(100));
  t.PostReplacing(std::make_unique<KeepAliveCommand>(200));
  t.PostReplacing(std::make_unique<CheckBufferCommand>(150));
  t.PostReplacing(std::make_unique<Probe>(1, 20));
  t.PostReplacing(std::make_unique<Probe>(2, 20));  // kinds without a code are replaced by kind
  EXPECT_EQ(t.QueueSize(), 3u);
  ASSERT_EQ(t.Start(), 0);
  ASSERT_TRUE(t.WaitRan(3));
  EXPECT_EQ(t.Ran(), (std::vector<int>{2, kCheckBufferCode, kKeepAliveCode}));
}

TEST(MainThread, HandlerExceptionIsContainedAndTheThreadGoesOn) {
  TestThread t;
  std::atomic<int> destroyed{0};
  t.onCommand = [](CommandItem& c) {
    if (IdOf(c) == 1) throw std::runtime_error("command failed\nforged line");
  };
  t.onRequest = [](Request& r) {
    if (r.code == 5) throw 42;
    r.SetResult(S_OK);
  };
  ASSERT_EQ(t.Start(), 0);
  t.PostCommand(std::make_unique<Probe>(1, 20, &destroyed));
  t.PostCommand(std::make_unique<Probe>(2, 20, &destroyed));
  auto thrown = MakeRequest<Request>(5);
  EXPECT_EQ(t.SendRequest(thrown.Get(), kLongMs), S_OK);
  EXPECT_EQ(thrown->Result(), E_FAIL);
  auto fine = MakeRequest<Request>(6);
  EXPECT_EQ(t.SendRequest(fine.Get(), kLongMs), S_OK);
  EXPECT_EQ(t.Ran(), (std::vector<int>{2, 6}));
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_FALSE(t.IsCurrentCommand(thrown.Get()));
}

TEST(MainThread, DestroyingTheThreadAbortsWaitingRequestsAndRefusesPosts) {
  std::atomic<int> destroyed{0};
  HRESULT postedAtExit = S_OK;
  auto owned = std::make_unique<TestThread>();
  TestThread* t = owned.get();
  t->onExit = [&](TestThread& self) { postedAtExit = self.PostCommand(std::make_unique<Probe>(9, 20, &destroyed)); };
  ASSERT_EQ(t->Start(), 0);
  ASSERT_EQ(t->PauseAndWait(kLongMs), S_OK);  // from now on everything stays queued
  t->PostCommand(std::make_unique<Probe>(1, 20, &destroyed));
  auto r = MakeRequest<Request>(5);
  auto requester = std::async(std::launch::async, [&] { return t->SendRequest(r.Get(), INFINITE); });
  ASSERT_TRUE(WaitUntil([&] { return t->QueueSize() == 2; }));

  owned.reset();
  EXPECT_EQ(requester.get(), E_ABORT);
  EXPECT_EQ(r->Result(), E_ABORT);
  EXPECT_EQ(postedAtExit, E_FAIL);
  EXPECT_EQ(destroyed.load(), 2);
}

// Run under the thread sanitizer: pausing, resuming, posting, requests and restarts from
// several threads at once must neither race nor hang, and must leak no command.
TEST(MainThread, RacingPauseResumePostAndStopStayConsistent) {
  std::atomic<int> created{0}, destroyed{0};
  {
    TestThread t;
    ASSERT_EQ(t.Start(), 0);
    std::atomic<bool> go{false};
    auto mixer = [&](unsigned seed) {
      std::minstd_rand rng(seed);
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 150; ++i) {
        switch (rng() % 8) {
          case 0: t.PauseAsync(); break;
          case 1: t.Resume(false); break;
          case 2: t.Resume(true); break;
          case 3: t.PauseAndWait(5); break;
          case 4: t.Pause(false); break;
          case 5:
            ++created;
            t.PostCommand(std::make_unique<Probe>(i, 20, &destroyed));
            break;
          case 6: {
            auto r = MakeRequest<Request>(5);
            t.SendRequest(r.Get(), 5);
            break;
          }
          case 7: t.PostReplacing(std::make_unique<KeepAliveCommand>(t.GetTime() + rng() % 40)); break;
        }
      }
    };
    std::vector<std::thread> threads;
    for (unsigned seed = 1; seed <= 3; ++seed) threads.emplace_back(mixer, seed);
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 10; ++i) {
        t.Stop();
        t.Start();
        std::this_thread::sleep_for(2ms);
      }
    });
    go = true;
    for (auto& th : threads) th.join();
    t.Resume(false);
    EXPECT_EQ(t.Stop(), 0);
    EXPECT_EQ(t.GetState(), ThreadState::Stopped);
  }
  EXPECT_EQ(destroyed.load(), created.load());
}

}  // namespace
