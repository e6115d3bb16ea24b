#pragma once
// The RTSP handler's 401 procedure on the Authenticator: credentials on every request once a
// challenge was met, the retries (at most 13) with the prompt, the errors posted to the session
// when the login fails or Basic is refused, and the check of Authentication-Info.
#include <cstdint>
#include <memory>

#include "platform/credui/CredUI.h"
#include "rtsp/Authenticator.h"
#include "rtsp/RTSPHandlerHooks.h"
#include "session/Rc.h"

class MainThread;

class RTSPAuthHook final : public IRTSPAuthHook {
 public:
  static constexpr int32_t kMaxRetries = 13;
  static constexpr int32_t kLoginCategory = 4;
  static constexpr int32_t kBasicRefusedCategory = 1;
  static constexpr HRESULT kLoginFailed = MakeHResult(0x80040909u);

  // session receives the ErrorCommands; resources (may be null) give the prompt its texts.
  // overTls: the connection is encrypted, so Basic credentials are not readable on the way;
  // without it the first Basic answer logs a warning (once).
  RTSPAuthHook(MainThread& session, const Rc* resources, int32_t logNumber = 0, bool overTls = false);
  ~RTSPAuthHook() override;

  void AddCredentials(RTSPRequest& copy, NetContext& context) override;
  std::unique_ptr<RTSPResponse> OnUnauthorized(const RTSPRequest& original, std::unique_ptr<RTSPResponse> challenge,
                                               NetContext& context, const Resend& resend) override;
  bool CheckAuthenticationInfo(const RTSPResponse& response, NetContext& context) override;
  void Cancel() override { cancel_.Cancel(); }
  void ForgetServer() override { auth_.Forget(); }
  Authenticator* SharedAuthenticator() override { return &auth_; }

  // Shared with the tunnel, under the same send lock.
  Authenticator& GetAuthenticator() { return auth_; }

 private:
  // The Authorization value for the request in the current scheme (see Authenticator).
  std::string Authorization(const RTSPRequest& copy, const NetContext& context);

  MainThread& session_;
  const Rc* resources_;
  std::unique_ptr<Rc> ownResources_;  // when none were given: the default texts
  int32_t logNumber_;
  Authenticator auth_;
  credui::CancelToken cancel_;
  const bool overTls_;
  bool warnedBasic_ = false;
};
