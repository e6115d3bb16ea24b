#pragma once
// Choices of the RTSP handler where servers differ, each with the default that works with most.

// What a PLAY to a new position carries once the server has called the media live ("Range:
// npt=now-" in its answer to PLAY). Live media has no position to go to, and some servers refuse
// a PLAY that names one after a PAUSE (gst-rtsp-server answers 503 and the session is lost).
enum class LiveRangePolicy {
  kOmit,      // no Range: the server plays on from now
  kNow,       // "Range: npt=now-"
  kPosition,  // the position asked for, as for recorded media
};

// What a retry after an RTSP 401 inside an HTTP tunnel is written on. Some servers end the
// whole client connection when its POST closes, so a new POST would lose the tunnel; others
// (gst-rtsp-server among them) take either.
enum class TunnelRepostPolicy {
  kKeepPost,    // the POST that carried the refused request; a new one only when writing fails
  kReopenPost,  // a new POST (same cookie) for every retry
};

struct RTSPHandlerOptions {
  LiveRangePolicy liveRange = LiveRangePolicy::kOmit;
  TunnelRepostPolicy tunnelRepost = TunnelRepostPolicy::kKeepPost;
};
