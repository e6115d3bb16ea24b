#include "session/SessionParts.h"

#include <mutex>
#include <utility>

#include "rtp/MediaSrcFactory.h"
#include "rtp/RTPReadThread.h"
#include "rtsp/HTTPConnection.h"
#include "rtsp/RTSPAuthHook.h"
#include "rtsp/RTSPHandler.h"
#include "session/RTSPSession.h"

SessionParts::~SessionParts() = default;

std::unique_ptr<IRTSPHandler> SessionParts::CreateRTSPHandler(NetContext& context, int32_t kind, MainThread& session,
                                                              const Rc* resources) {
  // The tunnel and the RTCP side plug in through RTSPHandlerHooks as they land.
  RTSPHandlerHooks hooks;
  // Only the HTTPS tunnel is encrypted: Basic anywhere else crosses the network readable.
  hooks.authentication = std::make_unique<RTSPAuthHook>(session, resources, 0, kind == kTransportHttps);
  hooks.makeTunnel = MakeHTTPTunnelFactory(tunnelOptions_);
  hooks.options.tunnelRepost = tunnelRepost_;
  return std::make_unique<RTSPHandler>(context, kind, session, resources, std::move(hooks));
}

HRESULT SessionParts::FetchDescription(SessionManager&, NetContext&) { return E_NOTIMPL; }

std::unique_ptr<IMediaReader> SessionParts::CreateMulticastReader(const SessionManager&, const NetContext&, uint32_t) {
  return nullptr;
}

std::unique_ptr<ISessionSource> SessionParts::CreateMediaSource(const SubSessionDesc& desc) {
  // The session's RTCP data (its sender reports) goes in place of null once it exists.
  return MediaSrcFactory(desc, nullptr, GetMediaSettings()).Create();
}

bool SessionParts::CanCreateMediaSource(const SubSessionDesc& desc) { return MediaSrcFactory::HasSource(desc); }

// The seam for the RTCP data: it learns of each source here (AddMediaSource).
void SessionParts::RegisterMediaSource(ISessionSource&) {}

std::unique_ptr<IReadThread> SessionParts::CreateReadThread(IMediaReader& reader, int32_t mode, MainThread& owner) {
  return std::make_unique<RTPReadThread>(reader, mode, owner);
}

void SessionParts::SetReferenceClock(IReferenceClock*) {}

void SessionParts::ResetReports() {}

namespace {
std::mutex g_factoryLock;
SessionPartsFactory g_factory;
}  // namespace

void SetSessionPartsFactory(SessionPartsFactory factory) {
  std::lock_guard guard(g_factoryLock);
  g_factory = std::move(factory);
}

std::unique_ptr<SessionParts> MakeSessionParts() {
  SessionPartsFactory factory;
  {
    std::lock_guard guard(g_factoryLock);
    factory = g_factory;
  }
  std::unique_ptr<SessionParts> parts = factory ? factory() : nullptr;
  return parts ? std::move(parts) : std::make_unique<SessionParts>();
}
