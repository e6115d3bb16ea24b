#include "filter/CTarqRtpInFilter.h"

#include <algorithm>
#include <optional>

#include "filter/Guids.h"
#include "log/Log.h"
#include "net/SubSessionDesc.h"
#include "platform/com/WideString.h"
#include "resources/StringIds.h"
#include "session/RTSPSession.h"
#include "session/Redact.h"

namespace {

constexpr const char* kConstructorLabel = "CTarqRtpInFilter Constructor";
constexpr const char* kDestructorLabel = "CTarqRtpInFilter Destructor";
constexpr const char* kLoadLabel = "IFileSourceFilter::Load";

// Enough for a whole load text of sixteen addresses in one line.
constexpr size_t kLoggedTextChars = 3000;

// What a log line shows of an address or a load text: no password, no control characters.
class LoggedText {
 public:
  explicit LoggedText(const std::string& text, bool isAddress) {
    const std::string shown = isAddress ? RedactAddress(text) : text;
    LogSafe(shown.c_str(), buffer_, sizeof buffer_, kLoggedTextChars);
  }
  const char* c_str() const { return buffer_; }

 private:
  char buffer_[kLoggedTextChars + 1];
};

// Credentials that a connection attempt changed (typed at a prompt), with the server they
// were accepted by.
struct ChangedCredentials {
  ServerKey server;
  std::string userName;
  std::string password;
};

}  // namespace

CTarqRtpInFilter::CTarqRtpInFilter(IUnknown* outer, HRESULT* /*hr*/)
    : CSource(L"TarqRTPSrcFilterEmb", outer, CLSID_TarqRtpInFilter, &stateLock_),
      logContext_(Log::Get().Register(kLogIdentity, kLogIdentity)),
      broker_(&rc_, logContext_) {
  CAutoLock lock(&stateLock_);
  TQLOG_INFO(logContext_, kConstructorLabel, "BEGIN");
  // Process-wide HTTP connection limits and the socket library start have no counterpart
  // here: libcurl and POSIX sockets need neither.
  ReadClassKeySettings(settings_, logContext_);
}

CTarqRtpInFilter::~CTarqRtpInFilter() {
  {
    // Fences out an abort still under way; released again before the lock goes.
    CAutoLock load(&loadLock_);
    // Front to back: each terminates (TEARDOWN while connected) and stops its threads.
    for (auto& session : sessions_) session.reset();
    sessions_.clear();
  }
  TQLOG_INFO(logContext_, kDestructorLabel, "Done");
}

CUnknown* CTarqRtpInFilter::CreateInstance(IUnknown* outer, HRESULT* hr) { return new CTarqRtpInFilter(outer, hr); }

HRESULT CTarqRtpInFilter::NonDelegatingQueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), out);
  if (iid == IID_IAMOpenProgress) return GetInterface(static_cast<IAMOpenProgress*>(this), out);
  if (iid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), out);
  if (iid == IID_ITqEventNotifier) return GetInterface(static_cast<ITqEventNotifier*>(this), out);
  if (iid == IID_ITqEventListener) return GetInterface(static_cast<ITqEventListener*>(this), out);
  return CSource::NonDelegatingQueryInterface(iid, out);
}

HRESULT CTarqRtpInFilter::Load(LPCOLESTR fileName, const AM_MEDIA_TYPE* /*mt*/) {
  if (!fileName) return E_POINTER;
  // There is no unload: a second Load would replace sessions and pins that are in use.
  LoadState expected = LoadState::kEmpty;
  if (!loadState_.compare_exchange_strong(expected, LoadState::kLoading)) {
    TQLOG_ERROR(logContext_, kLoadLabel, "Refused: the filter is loaded already");
    return E_UNEXPECTED;
  }
  const HRESULT hr = LoadSources(WideToUtf8(fileName));
  const bool loaded = hr == S_OK || !sessions_.empty() || GetPinCount() > 0;
  loadState_ = loaded ? LoadState::kLoaded : LoadState::kEmpty;
  return hr;
}

HRESULT CTarqRtpInFilter::LoadSources(const std::string& text) {
  addressText_ = text;
  TQLOG_INFO(logContext_, kLoadLabel, "%s", LoggedText(text, true).c_str());
  // The persistent state becomes dirty here once the filter persists itself.
  if (!settings_.streamTypeForced) settings_.streamType = kStreamTypeUnknown;

  const std::vector<std::string> addresses = SplitLoadText(text);
  if (addresses.empty()) {
    TQLOG_ERROR(logContext_, kLoadLabel, "No address beginning with \"tq\"");
    return E_FAIL;
  }
  sourceCount_ = static_cast<int32_t>(std::min<size_t>(addresses.size(), kMaxSources));
  if (addresses.size() > kMaxSources) {
    TQLOG_INFO(logContext_, kLoadLabel, "%zu addresses given: the first %d are loaded", addresses.size(),
               static_cast<int>(kMaxSources));
  }
  for (int32_t i = 0; i < sourceCount_; ++i) {
    sources_[i].address = addresses[static_cast<size_t>(i)];
    sources_[i].lastResult = 0;
    sources_[i].errorText.clear();
  }

  bool credentialsChanged = false;
  std::vector<ChangedCredentials> changedCredentials;
  for (int32_t i = 0; i < sourceCount_; ++i) {
    SourceEntry& entry = sources_[i];
    RTSPSession* session = nullptr;
    {
      std::unique_lock load(loadLock_, std::try_to_lock);
      if (aborted_ || !load.owns_lock()) return S_FALSE;
      sessions_.push_back(std::make_unique<RTSPSession>(
          &rc_, static_cast<ITqEventListener*>(this), logContext_, settings_.multicastInterface,
          settings_.networkTimeoutMs, settings_.popups, settings_.enforceDigestAuth, settings_.internalAuth));
      session = sessions_.back().get();
    }

    // Credentials typed for one server go to that server only, never to another host.
    const std::optional<ServerKey> server = ServerOf(entry.address);
    if (entry.userName.empty() && server) {
      for (auto it = changedCredentials.rbegin(); it != changedCredentials.rend(); ++it) {
        if (it->server == *server) {
          entry.userName = it->userName;
          entry.password = it->password;
          break;
        }
      }
    }

    bool changed = false;
    std::string errorText;
    const HRESULT hr =
        session->Connect(entry.address, entry.userName, entry.password, changed, errorText, settings_.proxyName,
                         settings_.proxyUser, settings_.proxyPassword, settings_.useSystemProxy);
    if (changed) {
      credentialsChanged = true;
      if (server) changedCredentials.push_back({*server, entry.userName, entry.password});
    }
    if (FAILED(hr)) {
      std::unique_lock load(loadLock_, std::try_to_lock);
      // Otherwise an abort is under way: the session stays for the abort to reach.
      if (!aborted_ && load.owns_lock()) {
        sessions_.pop_back();
        entry.lastResult = hr;
        entry.errorText = errorText;
        TQLOG_ERROR(logContext_, kLoadLabel, "Failed to connect to source #%i: %s", static_cast<int>(i),
                    LoggedText(entry.address, true).c_str());
        TQLOG_ERROR(logContext_, kLoadLabel, "Error 0x%X: %s", static_cast<unsigned>(hr),
                    LoggedText(errorText, false).c_str());
      }
    }
  }

  std::unique_lock load(loadLock_, std::try_to_lock);
  if (aborted_ || !load.owns_lock()) return S_FALSE;

  // The host reads the new credentials back through the properties and may store them.
  if (credentialsChanged) ReportEvent(kEventCredentialsChanged, 0, 0);
  if (sessions_.size() < static_cast<size_t>(sourceCount_)) {
    if (sourceCount_ == 1) {
      ReportEventText(sources_[0].lastResult, sources_[0].errorText, IDS_CONNECTION_ERROR_TITLE);
    } else if (sessions_.empty()) {
      ReportEvent(kEventNoSourceConnected, IDS_NO_SOURCE_CONNECTED, IDS_CONNECTION_ERROR_TITLE);
    } else {
      ReportEvent(kEventSomeSourcesFailed, IDS_SOME_SOURCES_FAILED, IDS_CONNECTION_ERROR_TITLE);
    }
  }
  if (sessions_.empty()) {
    TQLOG_ERROR(logContext_, kLoadLabel, "Failed to connect to any RTSP sources");
    return E_FAIL;
  }

  const HRESULT pins = CreatePins();
  // The synchronisation options and the render delay depend on the number of sessions: they
  // are handed to the sessions once the unused ones are gone.
  DestroyUnusedSessions();
  if (FAILED(pins)) return pins;

  const int32_t mediaMask =
      audioRendererAdded_ ? (kMediaModeVideo | kMediaModeAudio | kMediaModeMeta) : (kMediaModeVideo | kMediaModeMeta);
  for (auto& session : sessions_) {
    std::string errorText;
    const HRESULT hr = session->Setup(errorText, mediaMask);
    if (FAILED(hr)) {
      load.unlock();
      ReportEventText(hr, errorText, IDS_CONNECTION_ERROR_TITLE);
      return E_FAIL;
    }
  }
  TQLOG_INFO(logContext_, kLoadLabel, "%i pin(s) successfully initiated.", GetPinCount());
  return S_OK;
}

HRESULT CTarqRtpInFilter::CreatePins() {
  int32_t total = 0;
  for (const auto& session : sessions_) total += session->GetSubsessionCount();
  if (total == 0) {
    TQLOG_INFO(logContext_, "CreatePins", "No streams available");
    return S_OK;
  }
  // One output pin per usable stream goes here. Until the pins exist no session is asked for
  // a media source, so every session counts as having none.
  return S_OK;
}

void CTarqRtpInFilter::DestroyUnusedSessions() {
  // A session without a media source has nothing to set up or play.
  for (auto& session : sessions_) {
    if (!session->IsConnected()) session.reset();
  }
  std::erase(sessions_, nullptr);
}

HRESULT CTarqRtpInFilter::GetCurFile(LPOLESTR* fileName, AM_MEDIA_TYPE* /*mt*/) {
  if (!fileName) return E_POINTER;
  *fileName = nullptr;
  return S_OK;
}

HRESULT CTarqRtpInFilter::QueryProgress(LONGLONG* total, LONGLONG* available) {
  if (!total || !available) return E_POINTER;
  *total = 1;
  *available = 1;
  return S_OK;
}

HRESULT CTarqRtpInFilter::AbortOperation() {
  CAutoLock load(&loadLock_);
  aborted_ = true;
  for (const auto& session : sessions_) session->AbortConnect();
  return S_OK;
}

ULONG CTarqRtpInFilter::GetMiscFlags() { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }

HRESULT CTarqRtpInFilter::SetEventListener(ITqEventListener* listener) {
  broker_.SetListener(listener);
  return S_OK;
}

HRESULT CTarqRtpInFilter::OnEvent(LONG code, BSTR message) {
  broker_.Dispatch(static_cast<HRESULT>(code), message, IDS_SESSION_EVENT_TITLE);
  return S_OK;
}

void CTarqRtpInFilter::ReportEvent(HRESULT code, int32_t messageId, int32_t titleId) {
  ::ReportEvent(broker_, code, messageId, titleId);
}

void CTarqRtpInFilter::ReportEventText(HRESULT code, const std::string& text, int32_t titleId) {
  ::ReportEventText(broker_, code, text, titleId);
}

SourceEntry CTarqRtpInFilter::GetSource(int32_t index) const {
  if (index < 0 || index >= kMaxSources) return {};
  return sources_[index];
}
