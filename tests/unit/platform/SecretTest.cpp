// Secrets: one copy of the bytes however many holders, kept out of core dumps.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/com/WideString.h"
#include "platform/credui/CredUI.h"
#include "platform/credui/Secret.h"

namespace {

// The VmFlags of the mapping that holds address, from /proc/self/smaps ("dd": not dumped).
std::string VmFlagsOf(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uint64_t start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " ", &start, &end) == 2 && line.find(' ') > line.find('-')) {
      inside = at >= start && at < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return "";
}

bool NotDumped(const void* address) {
  std::istringstream flags(VmFlagsOf(address));
  std::string flag;
  while (flags >> flag) {
    if (flag == "dd") return true;
  }
  return false;
}

TEST(Secret, CopiesShareTheOneCopyOfTheBytes) {
  credui::Secret a("s3cret-text");
  credui::Secret b = a;
  EXPECT_TRUE(b.SharesWith(a));
  EXPECT_EQ(b.View().data(), a.View().data());
  EXPECT_EQ(b, "s3cret-text");
  // Equal text is not the same bytes.
  const credui::Secret c("s3cret-text");
  EXPECT_EQ(c, a);
  EXPECT_FALSE(c.SharesWith(a));
  // One holder letting go leaves the others theirs; Assign makes new bytes.
  a.Clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b, "s3cret-text");
  b.Assign("other");
  EXPECT_EQ(b, "other");
  EXPECT_STREQ(b.c_str(), "other");
  EXPECT_STREQ(credui::Secret().c_str(), "");
  // Never shown.
  std::ostringstream shown;
  shown << b;
  EXPECT_EQ(shown.str(), "<secret of 5 bytes>");
}

TEST(Secret, MakeWritesStraightIntoItsRoomAndNoFurther) {
  const credui::Secret made = credui::Secret::Make(4, [](char* out, size_t room) {
    EXPECT_EQ(room, 4u);
    std::memcpy(out, "abcd", 4);
    return size_t{9};  // claims too much: cut to the room
  });
  EXPECT_EQ(made.View(), "abcd");
  EXPECT_EQ(credui::Secret::Make(0, nullptr).View(), "");
}

TEST(Secret, TheBytesAreLeftOutOfCoreDumps) {
  const credui::Secret secret("not-in-a-core-dump");
  EXPECT_TRUE(NotDumped(secret.View().data())) << VmFlagsOf(secret.View().data());
  credui::SecretBuffer buffer(256);
  ASSERT_TRUE(buffer.Assign("typed"));
  EXPECT_TRUE(NotDumped(buffer.View().data())) << VmFlagsOf(buffer.View().data());
  // Ordinary memory is dumped: the check tells the two apart.
  const std::string plain(100, 'x');
  EXPECT_FALSE(NotDumped(plain.data())) << VmFlagsOf(plain.data());
}

TEST(Secret, WideTextBecomesItsUtf8) {
  for (const std::wstring& text : {std::wstring(L"tqrtsp://u:p@cam/x"), std::wstring(L"caf\u00e9 \u20ac \U0001D11E"),
                                  std::wstring(), std::wstring(L"bad \xD800 surrogate")}) {
    EXPECT_EQ(credui::SecretFromWide(text).View(), WideToUtf8(text));
  }
}

}  // namespace
