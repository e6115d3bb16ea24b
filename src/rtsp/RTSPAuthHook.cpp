/*
 * Signs RTSP requests and answers the server's 401 responses. A request goes out plain until a
 * challenge has set the authenticator's scheme; from then on AddCredentials signs each copy it is
 * given. OnUnauthorized loops: it feeds the challenge to the authenticator, asks the user when
 * told to, signs a fresh copy and sends it through the caller's resend function, until the answer
 * is no 401 or the tries run out. The authenticator keeps its state between calls, so the signing
 * calls must not overlap; the handler makes them under its send lock.
 */
#include "rtsp/RTSPAuthHook.h"

#include <string>
#include <utility>

#include "log/Log.h"
#include "net/NetContext.h"
#include "resources/StringIds.h"
#include "rtsp/RTSPRequest.h"
#include "rtsp/RTSPResponse.h"
#include "session/ErrorCommand.h"
#include "session/MainThread.h"

namespace {

// The URL of the request line ("DESCRIBE rtsp://cam/stream RTSP/1.0"): the Request-URI.
std::string_view RequestUriOf(const RTSPRequest& request) {
  std::string_view line = request.GetText();
  line = line.substr(0, line.find("\r\n"));
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return {};
  line.remove_prefix(first + 1);
  return line.substr(0, line.rfind(' '));
}

}  // namespace

RTSPAuthHook::RTSPAuthHook(MainThread& session, const Rc* resources, int32_t logNumber, bool overTls)
    : session_(session), resources_(resources), logNumber_(logNumber), auth_(logNumber), overTls_(overTls) {
  if (!resources_) {
    ownResources_ = std::make_unique<Rc>();
    resources_ = ownResources_.get();
  }
}

RTSPAuthHook::~RTSPAuthHook() = default;

std::string RTSPAuthHook::Authorization(const RTSPRequest& copy, const NetContext& context) {
  std::string value =
      auth_.AuthorizationFor(context.method, {context.path, RequestUriOf(copy)}, context.userName, context.password.View());
  if (!value.empty() && auth_.GetScheme() == Authenticator::kBasic && !overTls_ && !warnedBasic_) {
    warnedBasic_ = true;
    char host[256 * 4 + 1];
    TQLOG_INFO(logNumber_, "RTSPHandler::Send",
               "WARNING: Basic authentication with %s over a connection without TLS: the password can be read on "
               "the network (the class key value enforce_digest_auth refuses Basic)",
               LogSafe(context.host.c_str(), host, sizeof host, 256));
  }
  return value;
}

void RTSPAuthHook::AddCredentials(RTSPRequest& copy, NetContext& context) {
  if (auth_.GetScheme() == Authenticator::kNone) return;
  std::string value = Authorization(copy, context);
  if (!value.empty()) copy.AddAuthorization(value);
  // Under Basic this string holds the password in base64, so it is overwritten as soon as the
  // request has taken it.
  credui::WipeString(value);
}

std::unique_ptr<RTSPResponse> RTSPAuthHook::OnUnauthorized(const RTSPRequest& original,
                                                           std::unique_ptr<RTSPResponse> challenge,
                                                           NetContext& context, const Resend& resend) {
  std::unique_ptr<RTSPResponse> response = std::move(challenge);
  int32_t retries = 0;
  int32_t attempt = 0;
  int32_t lastPrompt = 1;
  while (response && response->GetStatusCode() == 401) {
    // Counts resends, prompted or not: after 13 of them a further 401 ends the loop and is
    // reported below as a failed login.
    if (retries >= kMaxRetries) break;
    ++retries;
    const Authenticator::Next next = auth_.OnChallenge(response->GetHeaders("WWW-Authenticate"), context.httpFlagA);
    if (next == Authenticator::Next::kBasicRefused) {
      // No password goes out in clear text: the 401 stands, with its own reason.
      session_.PostCommand(std::make_unique<ErrorCommand>(kBasicRefusedCategory, Authenticator::kBasicRefusedCode,
                                                          Authenticator::kBasicRefusedMessageId,
                                                          Authenticator::kBasicRefusedMessageId));
      return response;
    }
    if (next == Authenticator::Next::kGiveUp) break;
    if (next == Authenticator::Next::kAskCredentials) {
      lastPrompt = LoginPrompt(context, attempt, auth_.GetRealm(), *resources_, cancel_, logNumber_);
      if (lastPrompt != 0) break;
      ++attempt;
    }
    // Each try starts from the original, which carries no Authorization header, so the headers of
    // earlier tries do not pile up. The new CSeq goes to resend as well, which needs it to match
    // the answer.
    RTSPRequest copy = original;
    int32_t cseq = 0;
    copy.RenewCSeq(cseq);
    std::string value = Authorization(copy, context);
    if (value.empty()) {
      TQLOG_INFO(logNumber_, "RTSPHandler::Send", "The credentials cannot be sent in a header");
      break;
    }
    copy.AddAuthorization(value);
    credui::WipeString(value);
    bool timedOut = false;
    std::unique_ptr<RTSPResponse> answer = resend(copy, cseq, timedOut);
    // No answer at all is not a login failure: nothing is posted here, and the caller deals with
    // the null.
    if (!answer) return nullptr;
    credui::CredUIConfirmCredentials(CredentialTarget(context.host, context.port, auth_.GetRealm()),
                                     answer->GetStatusCode() == 200);
    if (answer->GetStatusCode() != 401) auth_.OnAccepted();
    response = std::move(answer);
  }
  // lastPrompt starts at 1, which is not ERROR_CANCELLED, so a 401 that stands without any prompt
  // is reported too. Only a prompt the user cancelled ends without a message.
  if (response && response->GetStatusCode() == 401 && lastPrompt != static_cast<int32_t>(ERROR_CANCELLED)) {
    session_.PostCommand(
        std::make_unique<ErrorCommand>(kLoginCategory, kLoginFailed, IDS_WRONG_CREDENTIALS, IDS_LOGIN_FAILED));
  }
  return response;
}

bool RTSPAuthHook::CheckAuthenticationInfo(const RTSPResponse& response, NetContext& context) {
  const std::string info = response.GetHeader("Authentication-Info");
  if (info.empty()) return true;
  return auth_.CheckAuthenticationInfo(info, context.userName, context.password.View());
}
