#include "platform/credui/CredUI.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <atomic>
#include <cstring>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/crypto/Crypto.h"

namespace credui {

struct CancelToken::State {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  bool cancelled = false;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::Cancel() const {
  {
    // Set under the mutex so that a waiter cannot test the flag, miss the notification and then
    // sleep.
    std::lock_guard lock(state_->m);
    state_->cancelled = true;
  }
  state_->cv.notify_all();
}

bool CancelToken::IsCancelled() const {
  std::lock_guard lock(state_->m);
  return state_->cancelled;
}

bool CancelToken::WaitFor(DWORD timeoutMs) const {
  std::unique_lock lock(state_->m);
  if (timeoutMs == INFINITE) {
    // Returns only once the token is fired; the predicate covers spurious wakeups and a token
    // fired earlier.
    state_->cv.wait(lock, [this] { return state_->cancelled; });
    return true;
  }
  return state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return state_->cancelled; });
}

// Room for every character as a four-byte sequence, and the terminator.
SecretBuffer::SecretBuffer(size_t maxChars)
    : maxChars_(maxChars), capacity_(maxChars * 4 + 1), data_(static_cast<char*>(AllocateSecretMemory(capacity_))) {}

SecretBuffer::~SecretBuffer() { FreeSecretMemory(data_, capacity_); }

bool SecretBuffer::Assign(std::string_view text) {
  Clear();
  size_t chars = 0;
  for (char c : text) {
    if (c == '\0') return false;
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  if (chars > maxChars_ || text.size() >= capacity_) return false;
  text.copy(data_, text.size());
  length_ = text.size();
  return true;
}

void SecretBuffer::Clear() {
  WipeMemory(data_, capacity_);
  length_ = 0;
}

void WipeString(std::string& text) {
  text.resize(text.capacity());
  SecureZero(text.data(), text.size());
  text.clear();
}

namespace {

// Copied out under the lock and called without it: a handler may block for as long as the user
// takes, and must never hold up another session's prompt or a new installation.
std::mutex& HandlerLock() {
  static std::mutex lock;
  return lock;
}
CredentialsHandler& Credentials() {
  static CredentialsHandler handler;
  return handler;
}
ConfirmHandler& Confirm() {
  static ConfirmHandler handler;
  return handler;
}
CertificateHandler& Certificate() {
  static CertificateHandler handler;
  return handler;
}

template <typename Handler>
void Install(Handler& slot, Handler handler) {
  std::lock_guard lock(HandlerLock());
  slot = std::move(handler);
}

template <typename Handler>
Handler Current(const Handler& slot) {
  std::lock_guard lock(HandlerLock());
  return slot;
}

// The host's entry points when this copy lives in a module (set once, never freed).
std::atomic<const HostEntryPoints*> g_host{nullptr};

const HostEntryPoints& OwnEntryPoints() {
  static const HostEntryPoints table = [] {
    HostEntryPoints t;
    t.hasCredentialsHandler = &HasCredentialsHandler;
    t.promptForCredentials = &CredUIPromptForCredentials;
    t.confirmCredentials = &CredUIConfirmCredentials;
    t.askUntrustedCertificate = &AskUntrustedCertificate;
    return t;
  }();
  return table;
}

}  // namespace

void SetCredentialsHandler(CredentialsHandler handler) { Install(Credentials(), std::move(handler)); }
void SetConfirmHandler(ConfirmHandler handler) { Install(Confirm(), std::move(handler)); }
void SetCertificateHandler(CertificateHandler handler) { Install(Certificate(), std::move(handler)); }

bool HasCredentialsHandler() {
  if (Current(Credentials())) return true;
  const HostEntryPoints* host = g_host.load();
  return host && host->hasCredentialsHandler();
}

DWORD CredUIPromptForCredentials(const CredentialsPrompt& prompt, SecretBuffer& userName, SecretBuffer& password,
                                 const CancelToken& cancel) {
  CredentialsHandler handler = Current(Credentials());
  if (!handler) {
    if (const HostEntryPoints* host = g_host.load()) return host->promptForCredentials(prompt, userName, password, cancel);
  }
  DWORD result = ERROR_CANCELLED;
  if (handler && !cancel.IsCancelled()) {
    result = handler(prompt, userName, password, cancel);
    if (cancel.IsCancelled()) result = ERROR_CANCELLED;
  }
  if (result != ERROR_SUCCESS) {
    userName.Clear();
    password.Clear();
  }
  return result;
}

DWORD CredUIConfirmCredentials(const std::string& target, bool good) {
  if (ConfirmHandler handler = Current(Confirm())) {
    handler(target, good);
  } else if (const HostEntryPoints* host = g_host.load()) {
    host->confirmCredentials(target, good);
  }
  return ERROR_SUCCESS;
}

DWORD AskUntrustedCertificate(const CertificateQuestion& question, const CancelToken& cancel) {
  CertificateHandler handler = Current(Certificate());
  if (!handler) {
    if (const HostEntryPoints* host = g_host.load()) return host->askUntrustedCertificate(question, cancel);
  }
  if (!handler || cancel.IsCancelled()) return ERROR_CANCELLED;
  DWORD result = handler(question, cancel);
  if (cancel.IsCancelled()) return ERROR_CANCELLED;
  return result == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_CANCELLED;
}

bool AttachHost(const HostEntryPoints* host) {
  if (!host || host->size < sizeof(HostEntryPoints) || host->version != HostEntryPoints::kVersion) return false;
  if (host == &OwnEntryPoints() || !host->hasCredentialsHandler || !host->promptForCredentials ||
      !host->confirmCredentials || !host->askUntrustedCertificate) {
    return false;
  }
  g_host.store(host);
  return true;
}

bool ShareWithModule(void* moduleHandle) {
  if (!moduleHandle) return false;
#ifdef _WIN32
  // The module's HMODULE, on Windows.
  const auto attach = reinterpret_cast<AttachHostFn>(
      reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(moduleHandle), kAttachHostExport)));
#else
  const auto attach = reinterpret_cast<AttachHostFn>(dlsym(moduleHandle, kAttachHostExport));
#endif
  return attach && attach(&OwnEntryPoints()) == 0;
}

}  // namespace credui
