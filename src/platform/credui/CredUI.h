#pragma once
// Stand-ins for the credentials prompt (CredUI) and the untrusted-certificate question. The
// host installs handlers (a terminal prompt, a test script); without one every question is
// answered "cancelled", so nothing ever blocks waiting for a user who is not there. Handlers are
// called without any lock of this module held, and they get a cancel token that the owner of
// the asking session fires when it closes, so that a prompt never outlives the session.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/credui/Secret.h"
#include "platform/win/Types.h"

#ifndef _WIN32
constexpr DWORD ERROR_NO_SUCH_LOGON_SESSION = 1312;
#endif

namespace credui {

// Shared by copies: any copy may fire it, every copy sees it. Never reset: a closed session
// stays closed.
class CancelToken {
 public:
  CancelToken();
  void Cancel() const;
  bool IsCancelled() const;
  // True when the token is (or becomes) fired within timeoutMs.
  bool WaitFor(DWORD timeoutMs) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A user name or password buffer of fixed room that is never reallocated, so that the one copy
// can be wiped: on Clear, on a refused Assign and on destruction. The room is secret memory (left
// out of core dumps, Secret.h). Limits count characters (UTF-8 sequences), as the platform's
// buffers count wide characters.
class SecretBuffer {
 public:
  explicit SecretBuffer(size_t maxChars);
  ~SecretBuffer();
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  // False (and the buffer cleared) when text has more than maxChars characters or holds a NUL.
  bool Assign(std::string_view text);
  std::string_view View() const { return {data_, length_}; }
  size_t MaxChars() const { return maxChars_; }
  void Clear();

 private:
  size_t maxChars_;
  size_t capacity_;
  char* data_;  // AllocateSecretMemory(capacity_)
  size_t length_ = 0;
};

// Overwrites a string's whole storage in a way the compiler keeps, then empties it.
void WipeString(std::string& text);

// What the prompt shows. The buffers it gets hold the user name to offer (in) and receive what
// the user entered (out).
struct CredentialsPrompt {
  std::string caption;
  std::string message;
  std::string target;  // names the server and realm, for a host that keeps credentials
  std::string server;  // host:port
  std::string realm;
  bool doNotPersist = false;  // the host's store must not keep what is entered
};

// Returns ERROR_SUCCESS when the user confirmed, ERROR_CANCELLED (1223) when cancelled; any
// other value is a failure of the prompt.
using CredentialsHandler =
    std::function<DWORD(const CredentialsPrompt& prompt, SecretBuffer& userName, SecretBuffer& password,
                        const CancelToken& cancel)>;
// Replaces the process's handler; an empty function removes it.
void SetCredentialsHandler(CredentialsHandler handler);
// Whether a prompt can be shown: a handler is installed here or in the host (AttachHost).
bool HasCredentialsHandler();

// ERROR_CANCELLED without a handler or once cancel is fired (also when it fires while the
// handler runs). Any result but ERROR_SUCCESS leaves both buffers cleared.
DWORD CredUIPromptForCredentials(const CredentialsPrompt& prompt, SecretBuffer& userName, SecretBuffer& password,
                                 const CancelToken& cancel);

// Whether the credentials last entered for target worked. Passed to the handler when one is
// installed, otherwise dropped: nothing is ever written to a file here.
using ConfirmHandler = std::function<void(const std::string& target, bool good)>;
void SetConfirmHandler(ConfirmHandler handler);
DWORD CredUIConfirmCredentials(const std::string& target, bool good);

// A server certificate that failed verification. error is the platform's code: 12045 unknown
// authority, 12037 outside its dates, 12038 for another name.
struct CertificateQuestion {
  std::string server;  // host:port
  DWORD error = 0;
  std::string subject;
  std::string issuer;
  std::string fingerprint;  // SHA-256 of the certificate, hex pairs joined by ':'
};

// ERROR_SUCCESS accepts this one certificate; anything else rejects it.
using CertificateHandler = std::function<DWORD(const CertificateQuestion& question, const CancelToken& cancel)>;
void SetCertificateHandler(CertificateHandler handler);
// ERROR_CANCELLED (reject) without a handler or once cancel is fired.
DWORD AskUntrustedCertificate(const CertificateQuestion& question, const CancelToken& cancel);

#ifdef _WIN32
// The platform's own credentials prompt, for a Windows host that wants it (it is never installed
// by itself): CredUIPromptForCredentialsW with a hidden owner window, closed when the cancel
// token fires so that the prompt never outlives its session. Persisting is offered only when the
// prompt allows it, and what the user saved is kept only once the confirm handler below reports
// that it worked.
CredentialsHandler PlatformCredentialsHandler();
ConfirmHandler PlatformConfirmHandler();  // CredUIConfirmCredentialsW
#endif

// ---- The host's handlers inside a module ----
//
// A module loaded with dlopen carries its own copy of this platform, whose handlers nobody
// installs. When the com stand-in loads a module it calls ShareWithModule, which looks up the
// module's export kAttachHostExport and hands it this copy's entry points; from then on the
// module's questions go to the host's handlers whenever the module has none of its own. The
// table passes this platform's C++ types by reference, so host and module must be built from
// the same sources (version guards against an older module).
struct HostEntryPoints {
  static constexpr uint32_t kVersion = 1;
  uint32_t size = sizeof(HostEntryPoints);
  uint32_t version = kVersion;
  bool (*hasCredentialsHandler)() = nullptr;
  DWORD (*promptForCredentials)(const CredentialsPrompt&, SecretBuffer&, SecretBuffer&, const CancelToken&) = nullptr;
  DWORD (*confirmCredentials)(const std::string&, bool) = nullptr;
  DWORD (*askUntrustedCertificate)(const CertificateQuestion&, const CancelToken&) = nullptr;
};
// The export's name and type: 0 when the table was taken, else a negative HRESULT.
constexpr const char* kAttachHostExport = "TqAttachHostPrompts";
using AttachHostFn = int32_t (*)(const HostEntryPoints* host);

// Inside a module: forward to host (a table that lives as long as the process). False when the
// table is of another version or forwards to this very copy.
bool AttachHost(const HostEntryPoints* host);
// In the host: hands this copy's entry points to the module behind a dlopen handle (an HMODULE
// on Windows, where COM loads modules and the host calls this itself), when it exports
// kAttachHostExport. False when it does not, or refused them.
bool ShareWithModule(void* moduleHandle);

}  // namespace credui
