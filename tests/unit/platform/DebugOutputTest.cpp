/*
 * Checks that debug text reaches an installed sink, or stderr when TQ_DEBUG_OUTPUT says so, and
 * that the caller's errno and last error survive the call. Both settings are process-wide, so each
 * test clears what it sets.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win/DebugOutput.h"
#include "platform/win/LastError.h"

namespace {

TEST(DebugOutput, GoesToTheSinkWithoutChangingTheCallersErrorCodes) {
  std::vector<std::string> seen;
  SetDebugOutputSink([&](const char* text) {
    seen.push_back(text);
    errno = ENOENT;  // a sink doing I/O of its own
    SetLastError(5);
  });
  errno = EACCES;
  SetLastError(1234);
  OutputDebugStringA("one\n");
  OutputDebugString("two");
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(GetLastError(), 1234u);
  // The sink holds a reference to the local vector, so it has to be removed before the vector goes
  // out of scope.
  SetDebugOutputSink({});
  EXPECT_EQ(seen, (std::vector<std::string>{"one\n", "two"}));
}

TEST(DebugOutput, WithoutASinkGoesWhereTheEnvironmentSays) {
  SetDebugOutputSink({});
  const struct {
    const char* where;
    const char* expected;
  } cases[] = {{"stderr", "to stderr\n"}, {nullptr, ""}, {"elsewhere", ""}};
  for (const auto& [where, expected] : cases) {
    where ? setenv("TQ_DEBUG_OUTPUT", where, 1) : unsetenv("TQ_DEBUG_OUTPUT");
    testing::internal::CaptureStderr();
    OutputDebugStringA("to stderr\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected) << (where ? where : "(unset)");
  }
  unsetenv("TQ_DEBUG_OUTPUT");
}

}  // namespace
