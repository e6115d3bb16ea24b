#pragma once
// A password, or text holding one, kept once. The bytes live in pages of their own that core
// dumps leave out, and are wiped when the last holder lets go. Copies of a Secret share those
// bytes: copying never duplicates them, so one password is in memory once however many records
// refer to it. The bytes never change; Assign makes new ones.
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string_view>

namespace credui {

// Room for secret bytes: page-aligned, left out of core dumps, wiped when freed.
void* AllocateSecretMemory(size_t bytes);
void FreeSecretMemory(void* memory, size_t bytes);
// Overwrites bytes in a way the compiler keeps.
void WipeMemory(void* memory, size_t bytes);

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text);

  // At most capacity bytes, written by fill, which returns how many it wrote (at most capacity).
  // Nothing of the text passes through other memory.
  static Secret Make(size_t capacity, const std::function<size_t(char* out, size_t capacity)>& fill);

  std::string_view View() const;
  // Zero-terminated (a secret holding a zero byte ends there for C callers).
  const char* c_str() const;
  size_t size() const { return View().size(); }
  bool empty() const { return View().empty(); }
  // This holder lets go; the bytes are wiped once no other holds them.
  void Clear() { storage_.reset(); }
  void Assign(std::string_view text) { *this = Secret(text); }
  // Whether two holders share the very bytes (not merely equal text).
  bool SharesWith(const Secret& other) const { return storage_ && storage_ == other.storage_; }

  friend bool operator==(const Secret& a, const Secret& b) { return a.View() == b.View(); }
  friend bool operator==(const Secret& a, std::string_view b) { return a.View() == b; }

 private:
  struct Storage;
  std::shared_ptr<const Storage> storage_;
};

// Test output and logs never show a secret's text.
inline std::ostream& operator<<(std::ostream& out, const Secret& secret) {
  return out << "<secret of " << secret.size() << " bytes>";
}

// UTF-8 of wide text, made straight into a Secret (a load text with passwords, from a COM call).
Secret SecretFromWide(std::wstring_view text);

}  // namespace credui
