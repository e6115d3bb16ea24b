#!/usr/bin/python3
"""A local test camera: gst-rtsp-server streams on loopback for the interop tests and the demo.

Prints the stream URL on one line once the server listens, then serves until killed (or for
--lifetime seconds). Run with Debian's /usr/bin/python3, which has the gi bindings.
"""
import argparse
import collections
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VIDEO_ENCODERS = {
    "h264": ("x264enc tune=zerolatency speed-preset=ultrafast key-int-max={gop} bitrate={kbps} "
             "! video/x-h264,profile=baseline ! h264parse", "rtph264pay name=pay{n} pt={pt} config-interval=-1"),
    # max-ptime: one VOP a packet sequence (else VOPs share packets); avenc_mpeg4's output times
    # are restored by restore_encoder_times.
    "mpeg4": ("avenc_mpeg4 name=venc bitrate={bps} gop-size={gop} ! mpeg4videoparse",
              "rtpmp4vpay name=pay{n} pt={pt} config-interval=1 max-ptime=1"),
    "mjpeg": ("jpegenc quality=80", "rtpjpegpay name=pay{n} pt=26"),
}
AUDIO_ENCODERS = {
    "aac": ("avenc_aac bitrate=64000 ! aacparse", "rtpmp4gpay name=pay{n} pt={pt}", 48000),
    "pcmu": ("mulawenc", "rtppcmupay name=pay{n} pt=0", 8000),
    "pcma": ("alawenc", "rtppcmapay name=pay{n} pt=8", 8000),
}


def set_auth_methods(auth, methods):
    """BASIC | DIGEST is a valid mask, but the enum wrapper refuses values it does not list."""
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    lib = ctypes.CDLL("libgstrtspserver-1.0.so.0")
    lib.gst_rtsp_auth_set_supported_methods.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.gst_rtsp_auth_set_supported_methods(get_pointer(auth.__gpointer__, None), methods)


def restore_encoder_times(encoder):
    """avenc_mpeg4 stamps its output with no valid time: each output buffer gets the running time
    of the input frame it was made from (no B-frames, so one out for one in, in order)."""
    times = collections.deque()
    segments = {}

    def probe(side):
        def on_item(_pad, info):
            if info.type & Gst.PadProbeType.EVENT_DOWNSTREAM:
                event = info.get_event()
                if event.type == Gst.EventType.SEGMENT:
                    segments[side] = event.parse_segment()
                return Gst.PadProbeReturn.OK
            buf = info.get_buffer()
            if side == "in":
                seg = segments.get("in")
                times.append((seg.to_running_time(Gst.Format.TIME, buf.pts) if seg else buf.pts, buf.duration))
            elif times:
                running, duration = times.popleft()
                seg = segments.get("out")
                buf.pts = buf.dts = seg.position_from_running_time(Gst.Format.TIME, running) if seg else running
                buf.duration = duration
            return Gst.PadProbeReturn.OK
        return on_item

    kinds = Gst.PadProbeType.BUFFER | Gst.PadProbeType.EVENT_DOWNSTREAM
    encoder.get_static_pad("sink").add_probe(kinds, probe("in"))
    encoder.get_static_pad("src").add_probe(kinds, probe("out"))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--port", type=int, default=0, help="RTSP port (0: any free port)")
    p.add_argument("--address", default="127.0.0.1", help="address to listen on")
    p.add_argument("--path", default="/test", help="mount path of the stream")
    p.add_argument("--video", "--codec", dest="video", default="h264", choices=sorted(VIDEO_ENCODERS) + ["none"],
                   help="video codec")
    p.add_argument("--audio", default="none", choices=sorted(AUDIO_ENCODERS) + ["none"])
    p.add_argument("--width", type=int, default=640)
    p.add_argument("--height", type=int, default=360)
    p.add_argument("--fps", type=int, default=30)
    p.add_argument("--kbps", type=int, default=1500, help="video bit rate")
    p.add_argument("--encoder-threads", type=int, default=0,
                   help="threads of the H.264 encoder, each coding its own slice of every picture (0: as many "
                        "as the machine has); a number gives the same slices on every machine")
    p.add_argument("--pattern", default="ball",
                   help="videotestsrc pattern; the default ball compresses far below --kbps, snow fills it")
    p.add_argument("--transports", default="udp,tcp,multicast",
                   help="comma-separated subset of udp, tcp, multicast")
    p.add_argument("--multicast-range", default="239.255.42.1-239.255.42.20",
                   help="multicast group range for the address pool")
    p.add_argument("--session-timeout", type=int, default=0,
                   help="RTSP session time-out in seconds (0: the server's default, 60)")
    p.add_argument("--duration", type=float, default=0,
                   help="serve a recorded file of this many seconds (seekable) instead of a live source")
    p.add_argument("--auth", choices=["none", "basic", "digest", "both"], default="none")
    p.add_argument("--user", default="user")
    p.add_argument("--password", default="secret")
    p.add_argument("--password-file", default="",
                   help="read the password from the first line of this file instead (keeps it off the command line)")
    p.add_argument("--refuse", action="append", default=[], metavar="METHOD=STATUS",
                   help="answer every request of METHOD with STATUS (e.g. PAUSE=501); repeatable")
    p.add_argument("--redirect-from", default="",
                   help="a mount path whose DESCRIBE is answered 302 with the stream's URL as Location")
    p.add_argument("--lifetime", type=float, default=0, help="exit after this many seconds (0: never)")
    p.add_argument("--exit-with-parent", action="store_true",
                   help="exit when the process that started the server goes away (tests)")
    return p.parse_args()


def h264_encoder(args):
    enc = VIDEO_ENCODERS["h264"][0]
    return enc.replace("x264enc", f"x264enc threads={args.encoder_threads}", 1) if args.encoder_threads > 0 else enc


def live_launch(args):
    parts = []
    n = 0
    if args.video != "none":
        enc, pay = VIDEO_ENCODERS[args.video]
        if args.video == "h264":
            enc = h264_encoder(args)
        gop = max(1, args.fps)
        parts.append(
            f"videotestsrc is-live=true pattern={args.pattern} ! video/x-raw,width={args.width},height={args.height},"
            f"framerate={args.fps}/1 ! videoconvert ! video/x-raw,format=I420 ! "
            + enc.format(gop=gop, kbps=args.kbps, bps=args.kbps * 1000) + " ! "
            + pay.format(n=n, pt=96 + n))
        n += 1
    if args.audio != "none":
        enc, pay, rate = AUDIO_ENCODERS[args.audio]
        parts.append(
            f"audiotestsrc is-live=true wave=sine ! audio/x-raw,rate={rate},channels=1 ! audioconvert ! "
            + enc + " ! " + pay.format(n=n, pt=96 + n))
    return "( " + " ".join(parts) + " )"


def record_file(args, workdir):
    """Encodes a seekable file of the requested duration and returns a launch line that serves it."""
    if args.video not in ("h264", "none") or args.audio not in ("aac", "none"):
        sys.exit("server.py: --duration supports --video h264 and --audio aac")
    path = os.path.join(workdir, "recorded.mkv")
    frames = max(1, int(args.duration * args.fps))
    pipeline = ["gst-launch-1.0", "-q", "matroskamux", "name=mux", "!", "filesink", f"location={path}"]
    if args.video != "none":
        enc = h264_encoder(args).format(gop=max(1, args.fps), kbps=args.kbps, bps=0)
        pipeline += (f"videotestsrc num-buffers={frames} pattern={args.pattern} ! video/x-raw,width={args.width},"
                     f"height={args.height},framerate={args.fps}/1 ! videoconvert ! {enc} ! mux.").split()
    if args.audio != "none":
        samples = int(args.duration * 48000)
        pipeline += (f"audiotestsrc num-buffers={max(1, samples // 1024)} samplesperbuffer=1024 ! "
                     "audio/x-raw,rate=48000,channels=1 ! audioconvert ! avenc_aac ! aacparse ! mux.").split()
    subprocess.run(pipeline, check=True)
    parts = [f"filesrc location={path} ! matroskademux name=d"]
    n = 0
    if args.video != "none":
        parts.append(f"d. ! queue ! h264parse ! rtph264pay name=pay{n} pt={96 + n} config-interval=-1")
        n += 1
    if args.audio != "none":
        parts.append(f"d. ! queue ! aacparse ! rtpmp4gpay name=pay{n} pt={96 + n}")
    return "( " + " ".join(parts) + " )"


def main():
    args = parse_args()
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            args.password = f.readline().rstrip("\r\n")
    Gst.init(None)
    workdir = tempfile.mkdtemp(prefix="tq-server-")
    try:
        launch = record_file(args, workdir) if args.duration > 0 else live_launch(args)

        server = GstRtspServer.RTSPServer()
        server.set_address(args.address)
        server.set_service(str(args.port))

        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(args.duration <= 0)
        if args.video == "mpeg4" and args.duration <= 0:
            factory.connect("media-configure",
                            lambda _f, media: restore_encoder_times(media.get_element().get_by_name("venc")))
        protocols = 0
        wanted = {t.strip() for t in args.transports.split(",") if t.strip()}
        if "udp" in wanted:
            protocols |= GstRtsp.RTSPLowerTrans.UDP
        if "tcp" in wanted:
            protocols |= GstRtsp.RTSPLowerTrans.TCP
        if "multicast" in wanted:
            protocols |= GstRtsp.RTSPLowerTrans.UDP_MCAST
            pool = GstRtspServer.RTSPAddressPool()
            first, last = args.multicast_range.split("-")
            pool.add_range(first, last, 5000, 5999, 1)
            factory.set_address_pool(pool)
        factory.set_protocols(GstRtsp.RTSPLowerTrans(protocols))

        if args.auth != "none":
            auth = GstRtspServer.RTSPAuth()
            token = GstRtspServer.RTSPToken()
            token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "user")
            methods = 0
            if args.auth in ("basic", "both"):
                methods |= int(GstRtsp.RTSPAuthMethod.BASIC)
                auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
            if args.auth in ("digest", "both"):
                methods |= int(GstRtsp.RTSPAuthMethod.DIGEST)
                auth.add_digest(args.user, args.password, token)
            set_auth_methods(auth, methods)
            server.set_auth(auth)
            factory.add_role_from_structure(Gst.Structure.new_from_string(
                "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))

        server.get_mount_points().add_factory(args.path, factory)

        refused = {}
        for item in args.refuse:
            method, _, status = item.partition("=")
            refused[method.strip().lower().replace("_", "-")] = GstRtsp.RTSPStatusCode(int(status))

        def stream_url():
            host = f"[{args.address}]" if ":" in args.address else args.address
            return f"rtsp://{host}:{server.get_bound_port()}{args.path}"

        def on_client(_server, client):
            if args.session_timeout > 0:
                client.connect("new-session", lambda _c, session: session.set_timeout(args.session_timeout))
            for method, status in refused.items():
                client.connect(f"pre-{method}-request", lambda _c, _ctx, status=status: status)
            if args.redirect_from:
                def pre_describe(_c, ctx):
                    if ctx.uri.abspath == args.redirect_from:
                        return GstRtsp.RTSPStatusCode.MOVE_TEMPORARILY
                    return GstRtsp.RTSPStatusCode.OK

                def send_message(_c, _session, message):
                    # The server's own 302 lacks a Location: it is added on the way out.
                    if message.get_type() != GstRtsp.RTSPMsgType.RESPONSE:
                        return
                    _res, code, _reason, _version = message.parse_response()
                    if code == GstRtsp.RTSPStatusCode.MOVE_TEMPORARILY:
                        message.add_header(GstRtsp.RTSPHeaderField.LOCATION, stream_url())
                client.connect("pre-describe-request", pre_describe)
                client.connect("send-message", send_message)

        if args.session_timeout > 0 or refused or args.redirect_from:
            server.connect("client-connected", on_client)

        if server.attach(None) == 0:
            sys.exit("server.py: cannot listen on %s:%d" % (args.address, args.port))
        host = f"[{args.address}]" if ":" in args.address else args.address
        print(f"rtsp://{host}:{server.get_bound_port()}{args.path}", flush=True)

        loop = GLib.MainLoop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, lambda: (loop.quit(), False)[1])
        if args.exit_with_parent:
            parent = os.getppid()

            def parent_gone():
                if os.getppid() != parent:
                    loop.quit()
                    return False
                return True
            GLib.timeout_add(500, parent_gone)
        if args.lifetime > 0:
            GLib.timeout_add(int(args.lifetime * 1000), lambda: (loop.quit(), False)[1])
        loop.run()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
