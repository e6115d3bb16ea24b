/*
 * Pins down how CommandQueue orders, limits, removes and shuts off its commands, and how a
 * CommandItem describes itself. The ordering tests fill a fresh queue with commands whose ids are
 * their posting positions, then compare the ids that Drain returns. Drain empties the queue and
 * destroys what it pops, so sizes and destruction counters are checked before it runs. Requests
 * stay with the test that made them, which is why their result and completion can be read after
 * the queue lets go.
 */
#include "session/CommandQueue.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "SessionTestSupport.h"
#include "session/Request.h"

using namespace session_test;

namespace {

// Pops everything, front to back, and returns what each command was.
std::vector<int> Drain(CommandQueue& q) {
  std::vector<int> order;
  while (CommandItem* cmd = q.PopFront()) {
    order.push_back(IdOf(*cmd));
    // The id is read before this call because the command may no longer exist after it.
    DestroyCommand(cmd);
  }
  return order;
}

TEST(CommandQueue, RunsHigherPriorityFirstAndFifoWithinAPriority) {
  struct Case {
    const char* name;
    std::vector<int32_t> priorities;  // posting order; the probe id is the index
    std::vector<int> expected;
  };
  // Priorities {2, 20, 20, 99} give 3, 1, 2, 0: the 99 leads, the two 20s keep posting order and
  // the 2 comes last. Exactly 100 goes to the front even past a 101. The INT32_MIN and INT32_MAX
  // pair would catch a comparison done by 32-bit subtraction, as their difference does not fit.
  const Case cases[] = {
      {"mixed priorities", {2, 20, 20, 99}, {3, 1, 2, 0}},
      {"100 posted last runs first", {2, 20, 20, 99, 100}, {4, 3, 1, 2, 0}},
      {"a later 100 goes ahead of an earlier one", {100, 100, 5}, {1, 0, 2}},
      {"only exactly 100 jumps the queue", {101, 100}, {1, 0}},
      {"negative priorities", {-5, 0, -1}, {1, 2, 0}},
      {"extreme priorities do not overflow", {INT32_MIN, INT32_MAX}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandQueue q;
    for (size_t i = 0; i < c.priorities.size(); ++i) {
      ASSERT_EQ(q.Insert(new Probe(static_cast<int>(i), c.priorities[i])), S_OK);
    }
    EXPECT_EQ(Drain(q), c.expected);
  }
}

TEST(CommandQueue, TimedCommandsRunInDueOrderWhateverThePostingOrder) {
  struct Case {
    const char* name;
    std::vector<uint64_t> dues;  // posting order; the code is the index
    std::vector<int> expected;
  };
  // In the wrap case the full 64-bit order is 1, 2, 0. Comparing only the low 32 bits (0x10,
  // 0xFFFFFFF0, 0) would give 2, 0, 1.
  const Case cases[] = {
      {"posted latest first", {30, 10, 20}, {1, 2, 0}},
      {"equal due times keep posting order", {10, 10}, {0, 1}},
      {"across the wrap of the low 32 bits", {0x1'0000'0010, 0xFFFF'FFF0, 0x1'0000'0000}, {1, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandQueue q;
    for (size_t i = 0; i < c.dues.size(); ++i) {
      ASSERT_EQ(q.Insert(new TimedCommand(static_cast<int32_t>(i), c.dues[i])), S_OK);
    }
    EXPECT_EQ(Drain(q), c.expected);
  }
}

TEST(CommandQueue, FullQueueDropsTheLastCommandAndFailsWhenThatIsTheNewOne) {
  struct Case {
    const char* name;
    int32_t newPriority;
    HRESULT expected;
    bool newDropped;
  };
  const Case cases[] = {
      {"new command is the lowest", 1, E_FAIL, true},
      {"equal priority queues behind and is dropped", 5, E_FAIL, true},
      {"new command outranks the last", 10, S_OK, false},
  };
  // Lies outside the ids 0 to kMaxLength - 1 used by the filler probes.
  constexpr int kNewId = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandQueue q;
    std::atomic<int> oldDestroyed{0}, newDestroyed{0};
    for (int i = 0; i < static_cast<int>(CommandQueue::kMaxLength); ++i) {
      ASSERT_EQ(q.Insert(new Probe(i, 5, &oldDestroyed)), S_OK);
    }
    // S_OK means the new command got in, not that nothing was lost: at priority 10 it pushes out
    // an older probe.
    EXPECT_EQ(q.Insert(new Probe(kNewId, c.newPriority, &newDestroyed)), c.expected);
    EXPECT_EQ(q.Size(), CommandQueue::kMaxLength);
    EXPECT_EQ(newDestroyed.load(), c.newDropped ? 1 : 0);
    EXPECT_EQ(oldDestroyed.load(), c.newDropped ? 0 : 1);
    const std::vector<int> order = Drain(q);
    const int max = static_cast<int>(CommandQueue::kMaxLength);
    // If the new probe is dropped, the last filler, max - 1, still ends the queue. Otherwise that
    // filler was the one dropped and max - 2 is last.
    const int expectedLast = c.newDropped ? max - 1 : max - 2;
    EXPECT_EQ(order.back(), expectedLast);
  }
}

TEST(CommandQueue, DroppedOrRemovedRequestIsAbortedAndLeftToItsOwner) {
  CommandQueue q;
  for (int i = 0; i < static_cast<int>(CommandQueue::kMaxLength); ++i) ASSERT_EQ(q.Insert(new Probe(i, 50)), S_OK);
  auto dropped = MakeRequest<Request>(7);
  EXPECT_EQ(q.Insert(dropped.Get()), E_FAIL);
  EXPECT_EQ(dropped->Result(), E_ABORT);
  EXPECT_TRUE(dropped->Completion().IsSet());

  // Without this the queue would still be full of priority 50 probes and the next request would be
  // dropped too.
  q.Clear();
  auto queued = MakeRequest<Request>(8);
  // A request with no result set already reads as E_ABORT, so S_OK goes in first to prove that
  // Remove changes it.
  queued->SetResult(S_OK);
  ASSERT_EQ(q.Insert(queued.Get()), S_OK);
  EXPECT_EQ(q.Remove(queued.Get()), 1u);
  EXPECT_EQ(queued->Result(), E_ABORT);
  EXPECT_TRUE(queued->Completion().IsSet());
}

TEST(CommandQueue, RemovalDestroysOwnedCommandsOnly) {
  CommandQueue q;
  std::atomic<int> destroyed{0};
  auto kept = std::make_unique<Probe>(1, 20, &destroyed);
  // The unique_ptr frees this probe, so a delete by the queue would free it twice. It is also
  // destroyed before q, so it has to be removed from the queue before the test ends.
  kept->autoDelete = false;
  q.Insert(kept.get());
  q.Insert(new Probe(2, 20, &destroyed));
  q.Insert(new KeepAliveCommand(100));
  q.Insert(new KeepAliveCommand(200));
  q.Insert(new CheckBufferCommand(100));

  EXPECT_EQ(q.RemoveAt(99), 0u);
  EXPECT_EQ(q.Remove(kept.get()), 1u);
  EXPECT_EQ(destroyed.load(), 0) << "not owned by the queue";
  // Codes select only among the kinds that carry one.
  EXPECT_EQ(q.RemoveKindCode(kProbeKind, 2), 0u);
  // Both keep-alives match although their arguments differ, while the check-buffer command stays
  // for the final Drain.
  EXPECT_EQ(q.RemoveKindCode(kTimedCommandKind, kKeepAliveCode), 2u);
  EXPECT_EQ(q.RemoveKind(kProbeKind), 1u);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(Drain(q), std::vector<int>{kCheckBufferCode});
}

TEST(CommandQueue, ClosedQueueRefusesAndDestructionCleansUp) {
  std::atomic<int> destroyed{0};
  auto request = MakeRequest<Request>(3);
  {
    // The inner scope ends the queue's life before the last checks, while the counter and request
    // outlive it.
    CommandQueue q;
    q.Insert(new Probe(1, 20, &destroyed));
    q.Insert(request.Get());
    q.Close();
    EXPECT_EQ(q.PeekFront(), nullptr);
    EXPECT_EQ(q.Insert(new Probe(2, 20, &destroyed)), E_FAIL);
    // Only the refused probe is gone so far; the one queued before Close lasts until the queue is
    // destroyed, which brings the count to 2.
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_FALSE(request->Completion().IsSet());
  }
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_EQ(request->Result(), E_ABORT);
  EXPECT_TRUE(request->Completion().IsSet());
}

TEST(CommandItem, DescribesItselfForTheLog) {
  auto request = MakeRequest<Request>(kPauseRequestCode);
  const CommandItem plain(10, 30);
  const KeepAliveCommand timed(0x1'0000'0005);
  const PauseCommand pause;
  struct Case {
    const CommandItem* cmd;
    const char* text;
  };
  // The timed text shows just the low 32 bits of the due time, so 0x100000005 prints as 5. The
  // request's result is E_ABORT printed as a signed decimal.
  const Case cases[] = {
      {&plain, "Command 10 with priority 30"},
      {&timed, "TimedCommand 11 with priority 2, to go off at 5"},
      {&pause, "PauseCommand with priority 99"},
      {request.Get(), "Request 10001 with priority 20. Result: -2147467260"},
  };
  for (const Case& c : cases) {
    char buf[kDescribeBufferSize];
    EXPECT_STREQ(c.cmd->Describe(buf, sizeof buf), c.text);
  }
  // Eight bytes hold the seven letters of "Command" and the terminator, so the text must be cut
  // short and still terminated.
  char small[8];
  EXPECT_STREQ(plain.Describe(small, sizeof small), "Command");
  EXPECT_EQ(plain.Compare(nullptr), 1);
}

}  // namespace
