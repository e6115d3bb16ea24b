/*
 * Makes a random password in a private memory mapping and counts how many copies of it lie in the
 * memory of a process, as plain bytes, as wide characters and inside the base64 of
 * "user:password". The constructor fills the mapping, and the other methods read the password from
 * there, so they add no copies in ordinary memory that a scan of this process would find. Count
 * builds the base64 form, walks the process's maps and reads its memory through a buffer in the
 * same mapping; Describe turns the result into text.
 */
#include "SecretProbe.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>

namespace {

// Offsets in the probe's mapping.
constexpr size_t kMaxLength = 60;
constexpr size_t kPasswordAt = 0;
constexpr size_t kWideAt = 256;
// The wide form starts at 256 and must end before this offset: 60 characters of 4 bytes take 240,
// so it ends at 496.
constexpr size_t kBasicAt = 1024;
constexpr size_t kTextAt = 4096;
constexpr size_t kTextBytes = 16384;
constexpr size_t kChunkAt = kTextAt + kTextBytes;
constexpr size_t kChunkBytes = 1 << 20;
constexpr size_t kOverlap = 1024;
constexpr size_t kSize = kChunkAt + kChunkBytes + kOverlap;
// Larger mappings are a sanitizer's shadow reservations: reading them would take hours and find
// nothing of ours.
constexpr uint64_t kLargestScanned = uint64_t{4} << 30;

// Copies in data that end past `carried`: those inside the carried part were counted before.
size_t CountIn(const char* data, size_t size, size_t carried, std::string_view needle) {
  // Hits don't overlap, since the search resumes behind each one. With carried = 31, a copy ending
  // at offset 31 was counted in the previous round, while one ending at 32 needed a new byte and
  // counts now.
  size_t n = 0;
  const char* p = data;
  const char* end = data + size;
  while (static_cast<size_t>(end - p) >= needle.size()) {
    const void* hit = memmem(p, static_cast<size_t>(end - p), needle.data(), needle.size());
    if (!hit) break;
    p = static_cast<const char*>(hit) + needle.size();
    if (static_cast<size_t>(p - data) > carried) ++n;
  }
  return n;
}

}  // namespace

// The length is clamped to 8..60, so 5 becomes 8 and 100 becomes 60. If the mapping or the random
// bytes can't be had, base_ is left null, which Password, Count, WipeText and the destructor check
// for.
SecretProbe::SecretProbe(size_t length) : length_(length < 8 ? 8 : length > kMaxLength ? kMaxLength : length) {
  void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  base_ = static_cast<char*>(p);
  size_ = kSize;
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[kMaxLength];
  if (getrandom(random, length_, 0) != static_cast<ssize_t>(length_)) {
    munmap(base_, size_);
    base_ = nullptr;
    return;
  }
  char* password = base_ + kPasswordAt;
  for (size_t i = 0; i < length_; ++i) password[i] = kAlphabet[random[i] % (sizeof kAlphabet - 1)];
  password[0] = 'Q';  // a letter first, and a prefix no library text has
  // The password can be derived again from these bytes, so they are wiped with a call that the
  // compiler may not drop as a dead store.
  explicit_bzero(random, sizeof random);
  auto* wide = reinterpret_cast<wchar_t*>(base_ + kWideAt);
  for (size_t i = 0; i < length_; ++i) wide[i] = static_cast<wchar_t>(password[i]);
}

SecretProbe::~SecretProbe() {
  if (base_) {
    explicit_bzero(base_, size_);
    munmap(base_, size_);
  }
}

std::string_view SecretProbe::Password() const { return base_ ? std::string_view(base_ + kPasswordAt, length_) : ""; }

bool SecretProbe::WritePasswordFile(const std::string& path) const {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, base_ + kPasswordAt, length_) == static_cast<ssize_t>(length_) && write(fd, "\n", 1) == 1;
  // close comes first in the expression so that the descriptor is released even when a write
  // failed; its own error also makes the result false.
  ok = close(fd) == 0 && ok;
  return ok;
}

// Builds prefix, password and suffix in the text area of the mapping. The pointer stays good until
// the next WideText or WipeText call or the end of the probe. With 4-byte characters there is room
// for 4095 plus the terminator; longer text gives null, with the previous text already wiped.
const wchar_t* SecretProbe::WideText(std::wstring_view prefix, std::wstring_view suffix) {
  WipeText();
  auto* out = reinterpret_cast<wchar_t*>(base_ + kTextAt);
  const size_t room = kTextBytes / sizeof(wchar_t) - 1;
  if (prefix.size() + length_ + suffix.size() > room) return nullptr;
  size_t n = 0;
  for (wchar_t c : prefix) out[n++] = c;
  const char* password = base_ + kPasswordAt;
  for (size_t i = 0; i < length_; ++i) out[n++] = static_cast<wchar_t>(password[i]);
  for (wchar_t c : suffix) out[n++] = c;
  out[n] = L'\0';
  return out;
}

void SecretProbe::WipeText() {
  if (base_) explicit_bzero(base_ + kTextAt, kTextBytes);
}

SecretProbe::Counts SecretProbe::Count(pid_t pid, std::string_view user) {
  Counts counts;
  if (!base_) return counts;
  // base64 of user ":" password, made in the probe's page.
  {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char* plain = base_ + kChunkAt;  // the read buffer is free until the scan begins
    size_t n = 0;
    for (char c : user) plain[n++] = c;
    plain[n++] = ':';
    std::memcpy(plain + n, base_ + kPasswordAt, length_);
    n += length_;
    char* out = base_ + kBasicAt;
    size_t o = 0;
    // Three bytes become four digits, and a short last group is padded: user "u" with an
    // 8-character password makes 10 bytes, hence 16 characters ending in "==".
    for (size_t i = 0; i < n; i += 3) {
      const uint32_t b0 = static_cast<uint8_t>(plain[i]);
      const uint32_t b1 = i + 1 < n ? static_cast<uint8_t>(plain[i + 1]) : 0;
      const uint32_t b2 = i + 2 < n ? static_cast<uint8_t>(plain[i + 2]) : 0;
      const uint32_t v = b0 << 16 | b1 << 8 | b2;
      out[o++] = kDigits[v >> 18 & 63];
      out[o++] = kDigits[v >> 12 & 63];
      out[o++] = i + 1 < n ? kDigits[v >> 6 & 63] : '=';
      out[o++] = i + 2 < n ? kDigits[v & 63] : '=';
    }
    out[o] = '\0';
    explicit_bzero(plain, n);
  }
  const std::string_view narrow(base_ + kPasswordAt, length_);
  const std::string_view wide(base_ + kWideAt, length_ * sizeof(wchar_t));
  const std::string_view basic(base_ + kBasicAt, std::strlen(base_ + kBasicAt));

  const std::string proc = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  const int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  std::ifstream maps(proc + "/maps");
  if (mem < 0 || !maps) {
    if (mem >= 0) close(mem);
    counts.where = "cannot read " + proc + "/mem";
    return counts;
  }
  const auto self = reinterpret_cast<uintptr_t>(base_);
  std::map<std::string, size_t> where;
  std::string line;
  char* chunk = base_ + kChunkAt;
  while (std::getline(maps, line)) {
    uint64_t start = 0, end = 0;
    char perms[8] = {};
    int nameAt = 0;
    // %n isn't counted in the result, so 3 means start, end and permissions were read. It stores
    // where the path begins, which is the end of the line for a mapping without one.
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %7s %*s %*s %*s %n", &start, &end, perms, &nameAt) < 3) {
      continue;
    }
    if (perms[0] != 'r' || end - start > kLargestScanned) continue;
    // When scanning its own process, the probe must pass over its mapping, which holds the needles
    // and the read buffer and would count itself. For another pid the same addresses mean
    // something else.
    if (pid == 0 && start < self + size_ && end > self) continue;
    std::string name = nameAt > 0 && static_cast<size_t>(nameAt) < line.size() ? line.substr(static_cast<size_t>(nameAt)) : "";
    if (name == "[vvar]" || name == "[vsyscall]" || name == "[vvar_vclock]") continue;
    if (name.empty()) name = "anonymous";
    size_t found = 0;
    size_t carried = 0;  // bytes kept from the previous read, so that a copy across reads counts
    for (uint64_t at = start; at < end;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, end - at));
      const ssize_t got = pread(mem, chunk + carried, want, static_cast<off_t>(at));
      // A failed or empty read gives up the rest of this mapping but keeps what was counted so
      // far; a short read just moves on by the bytes it got.
      if (got <= 0) break;
      const size_t total = carried + static_cast<size_t>(got);
      const size_t n1 = CountIn(chunk, total, carried, narrow);
      const size_t n2 = CountIn(chunk, total, carried, wide);
      const size_t n3 = CountIn(chunk, total, carried, basic);
      counts.narrow += n1;
      counts.wide += n2;
      counts.basic += n3;
      found += n1 + n2 + n3;
      at += static_cast<uint64_t>(got);
      counts.scannedBytes += static_cast<size_t>(got);
      // A tail one byte shorter than the longest needle, so that a copy across two reads counts.
      const size_t keep = std::min<size_t>(total, std::max({narrow.size(), wide.size(), basic.size()}) - 1);
      // The tail moves to the front and the next read lands behind it. For an 8-character password
      // and a short user name the wide form is longest, 32 bytes, so 31 are kept. The ranges can
      // overlap after a small read, hence memmove.
      std::memmove(chunk, chunk + total - keep, keep);
      carried = keep;
    }
    if (found > 0) where[name] += found;
  }
  close(mem);
  // The buffer still holds memory of the scanned process, possibly with the password in it.
  explicit_bzero(chunk, kChunkBytes + kOverlap);
  for (const auto& [name, n] : where) {
    if (!counts.where.empty()) counts.where += ", ";
    counts.where += name + " " + std::to_string(n);
  }
  return counts;
}

std::string Describe(const SecretProbe::Counts& c) {
  // With no bytes scanned the counts would read like a good result, so the reason Count left in
  // where is shown instead.
  if (c.scannedBytes == 0) return "nothing scanned (" + c.where + ")";
  return std::to_string(c.narrow) + " plain, " + std::to_string(c.wide) + " wide, " + std::to_string(c.basic) +
         " base64 (" + (c.where.empty() ? "none" : c.where) + ")";
}
