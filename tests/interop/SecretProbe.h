#pragma once
// Counts the copies of a password in a process's memory, for the tests that show a password is
// kept once and wiped when done.
//
//   SecretProbe probe;                        // a fresh random password, never copied by the test
//   probe.WritePasswordFile(path);            // for the camera (server.py --password-file)
//   const wchar_t* text = probe.WideText(L"tqrtsp://user:", L"@127.0.0.1:8554/test");
//   SecretProbe::Counts c = probe.Count(0, "user");   // 0: this process
//
// The password, the texts made from it and the scan's read buffer live in one mapping of the
// probe's own, which the count skips: whatever it finds belongs to the code under test.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

class SecretProbe {
 public:
  explicit SecretProbe(size_t length = 24);
  ~SecretProbe();
  SecretProbe(const SecretProbe&) = delete;
  SecretProbe& operator=(const SecretProbe&) = delete;

  bool Ok() const { return base_ != nullptr; }
  std::string_view Password() const;

  // Writes the password and a line end with write(2): no stream buffer keeps a copy.
  bool WritePasswordFile(const std::string& path) const;
  // prefix + password + suffix as wide text inside the probe's mapping; valid until the next call
  // or WipeText.
  const wchar_t* WideText(std::wstring_view prefix, std::wstring_view suffix);
  void WipeText();

  struct Counts {
    size_t narrow = 0;  // the password's bytes
    size_t wide = 0;    // the password as wide text
    size_t basic = 0;   // base64 of "user:password", the Basic credentials
    std::string where;  // the mappings they were found in, for the report
    size_t scannedBytes = 0;  // 0: the memory could not be read, and nothing was counted
    size_t Total() const { return narrow + wide + basic; }
  };
  // Every readable mapping of pid (0: this process) but the probe's own and the huge reservations
  // of a sanitizer's shadow memory. The user name makes the Basic credentials.
  Counts Count(pid_t pid, std::string_view user);

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  size_t length_ = 0;
};

std::string Describe(const SecretProbe::Counts& counts);
