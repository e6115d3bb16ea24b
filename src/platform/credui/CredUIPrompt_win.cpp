// The platform's credentials prompt as a handler a Windows host may install.
#include <windows.h>
#include <wincred.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/com/WideString.h"
#include "platform/credui/CredUI.h"
#include "platform/crypto/Crypto.h"

namespace credui {

namespace {

// Wide text of a secret, wiped when it goes.
struct WideSecret {
  std::wstring text;
  ~WideSecret() { SecureZero(text.data(), text.size() * sizeof(wchar_t)); }
};

std::wstring Cut(std::wstring text, size_t maxChars) {
  if (text.size() > maxChars) text.resize(maxChars);
  return text;
}

BOOL CALLBACK CloseWindow(HWND window, LPARAM) {
  PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

CredentialsHandler PlatformCredentialsHandler() {
  return [](const CredentialsPrompt& prompt, SecretBuffer& userName, SecretBuffer& password,
            const CancelToken& cancel) -> DWORD {
    // The dialog's owner: hidden, on this thread, so that nothing of the host's is blocked and
    // everything the prompt shows can be closed from the watcher below.
    HWND owner = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    std::atomic<bool> answered{false};
    const DWORD prompting = GetCurrentThreadId();
    std::thread watcher([&] {
      while (!answered.load()) {
        if (cancel.WaitFor(100)) {
          EnumThreadWindows(prompting, CloseWindow, 0);
          break;
        }
      }
    });

    const std::wstring caption = Cut(Utf8ToWide(prompt.caption), CREDUI_MAX_CAPTION_LENGTH);
    const std::wstring message = Cut(Utf8ToWide(prompt.message), CREDUI_MAX_MESSAGE_LENGTH);
    const std::wstring target = Cut(Utf8ToWide(prompt.target.empty() ? prompt.server : prompt.target),
                                    CREDUI_MAX_GENERIC_TARGET_LENGTH);
    CREDUI_INFOW info{sizeof info, owner, message.c_str(), caption.c_str(), nullptr};
    WideSecret user, secret;
    user.text = Utf8ToWide(userName.View());
    user.text.resize(CREDUI_MAX_USERNAME_LENGTH + 1, L'\0');
    secret.text.assign(CREDUI_MAX_PASSWORD_LENGTH + 1, L'\0');
    BOOL save = FALSE;
    const DWORD flags = CREDUI_FLAGS_GENERIC_CREDENTIALS | CREDUI_FLAGS_EXCLUDE_CERTIFICATES |
                        CREDUI_FLAGS_ALWAYS_SHOW_UI |
                        (prompt.doNotPersist ? CREDUI_FLAGS_DO_NOT_PERSIST
                                             : CREDUI_FLAGS_SHOW_SAVE_CHECK_BOX | CREDUI_FLAGS_EXPECT_CONFIRMATION);
    DWORD result = CredUIPromptForCredentialsW(&info, target.c_str(), nullptr, 0, user.text.data(),
                                               static_cast<ULONG>(user.text.size()), secret.text.data(),
                                               static_cast<ULONG>(secret.text.size()), &save, flags);
    answered = true;
    watcher.join();
    if (owner) DestroyWindow(owner);
    if (cancel.IsCancelled()) return ERROR_CANCELLED;
    if (result != NO_ERROR) return result;
    std::string name = WideToUtf8(user.text.c_str()), word = WideToUtf8(secret.text.c_str());
    const bool taken = userName.Assign(name) && password.Assign(word);
    WipeString(name);
    WipeString(word);
    return taken ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  };
}

ConfirmHandler PlatformConfirmHandler() {
  return [](const std::string& target, bool good) {
    CredUIConfirmCredentialsW(Utf8ToWide(target).c_str(), good ? TRUE : FALSE);
  };
}

}  // namespace credui
