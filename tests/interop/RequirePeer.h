#pragma once
// What a test does when the real peer it needs (gst-rtsp-server, VLC, ffprobe, a network
// namespace) cannot start: it skips on a developer's machine that lacks it, and fails in CI
// (CI=true), where scripts/setup has installed everything, so that a green run means the peers ran.
//
//   TQ_REQUIRE_PEER(server.Start(), server.Error());
//
// Both leave the test (or the SetUp) at once; a failed SetUp runs no test body.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tqtest {

// CI=true (any case), or 1: peers must run.
inline bool PeersRequired() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string value(ci);
  for (char& c : value) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return value == "true" || value == "1";
}

}  // namespace tqtest

#define TQ_REQUIRE_PEER(ready, why)                                                      \
  do {                                                                                   \
    if (!(ready)) {                                                                      \
      const std::string tq_why_ = (why);                                                 \
      if (::tqtest::PeersRequired()) GTEST_FAIL() << "peer cannot start (CI): " << tq_why_; \
      GTEST_SKIP() << tq_why_;                                                           \
    }                                                                                    \
  } while (false)
