// A peer that cannot start fails the test in CI and skips it elsewhere.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "RequirePeer.h"

namespace {

class ScopedCi {
 public:
  explicit ScopedCi(const char* value) {
    if (const char* old = std::getenv("CI")) old_ = old;
    if (value) {
      setenv("CI", value, 1);
    } else {
      unsetenv("CI");
    }
  }
  ~ScopedCi() {
    if (old_) {
      setenv("CI", old_->c_str(), 1);
    } else {
      unsetenv("CI");
    }
  }

 private:
  std::optional<std::string> old_;
};

void WithoutItsPeer() { TQ_REQUIRE_PEER(false, "the camera did not come up"); }

}  // namespace

TEST(RequirePeer, CiIsTrueOrOne) {
  const struct {
    const char* value;
    bool required;
  } cases[] = {{nullptr, false}, {"", false}, {"false", false}, {"0", false}, {"true", true}, {"TRUE", true}, {"1", true}};
  for (const auto& c : cases) {
    ScopedCi ci(c.value);
    EXPECT_EQ(tqtest::PeersRequired(), c.required) << (c.value ? c.value : "(unset)");
  }
}

TEST(RequirePeer, InCiAPeerThatCannotStartFailsTheTest) {
  ScopedCi ci("true");
  EXPECT_FATAL_FAILURE(WithoutItsPeer(), "peer cannot start (CI): the camera did not come up");
}
