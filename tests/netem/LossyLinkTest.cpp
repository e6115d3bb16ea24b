// tqplay over UDP on links with delay, reordering and loss (Link.h): the local test camera in one
// namespace serves 10 s of 1280x720 H.264 at 30 fps and 4 Mbit/s (a noise picture, so that the
// encoder fills the bit rate), tqplay in the other writes it to a file, and FFmpeg decodes that
// file. The frames it decodes and the errors it reports
// are what a viewer would see.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "Link.h"
#include "TestServer.h"

#ifndef TQ_TQPLAY_PATH
#error "TQ_TQPLAY_PATH must name the built tqplay"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kStreamFrames = 300;
// The 10 s stream, its start and the link's delay; tqplay counts from its first sample.
constexpr const char* kPlaySeconds = "12";

bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// In CI the link and the camera must come up: there a test that cannot make them fails.
#define NOT_AVAILABLE(why)        \
  do {                            \
    if (InCi()) FAIL() << (why);  \
    GTEST_SKIP() << (why);        \
  } while (0)

struct Case {
  const char* name;
  LinkSpec link;
  const char* policy;  // tqplay's --on-loss; nullptr for its default
  int leastDecoded;    // of the stream's 300 frames
  bool noDecoderErrors;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The goals: reordering is no loss; under loss, conceal keeps pictures decodable and
// skip-to-key delivers only what decodes without error.
const Case kCases[] = {
    {"Clean", {"", 0}, nullptr, kStreamFrames, true},
    {"Delay10To30msReordered", {"20+10", 0}, nullptr, kStreamFrames, true},
    {"Delay0To200msReordered", {"100+100", 0}, nullptr, 290, false},
    {"Loss2PercentConceal", {"", 2}, "conceal", 285, false},
    {"Loss2PercentSkipToKey", {"", 2}, "skip-to-key", 0, true},
    {"Loss10PercentConceal", {"", 10}, "conceal", 250, false},
};

struct Decoded {
  int frames = 0;
  int errorLines = 0;
};

Decoded Decode(const fs::path& file) {
  Decoded d;
  const RunResult probe = RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                      "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file.string()},
                                     nullptr, 60s);
  d.frames = std::atoi(probe.out.c_str());
  const RunResult decode =
      RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"}, nullptr, 60s);
  for (const char c : decode.err) d.errorLines += c == '\n';
  return d;
}

int JsonNumber(const std::string& json, const std::string& key) {
  std::smatch m;
  return std::regex_search(json, m, std::regex("\"" + key + "\":([0-9]+)")) ? std::stoi(m[1]) : 0;
}

class LossyLink : public testing::TestWithParam<Case> {};

TEST_P(LossyLink, FramesDecodedFromWhatTqplayWrote) {
  const Case& c = GetParam();
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    if (RunProgram({tool, "-version"}, nullptr, 10s).exitCode != 0) NOT_AVAILABLE(std::string("needs ") + tool);
  }
  Link link(c.link);
  if (!link.Ok()) NOT_AVAILABLE("cannot make the link: " + link.Error());

  if (!c.link.delay.empty()) {
    // The link really lets packets overtake each other, and loses none.
    const ProbeResult probe = link.Probe(300, 2ms);
    std::printf("probe: %d of %d datagrams arrived, %d after a later one\n", probe.received, probe.sent, probe.late);
    EXPECT_EQ(probe.received, probe.sent);
    EXPECT_GE(probe.late, probe.received / 10);
  }

  // Four slices a picture, as an encoder with four threads makes them: what conceal keeps of a
  // picture is its whole slices. (A picture of one slice whose first packet is lost decodes for
  // no receiver; bench/lossy-link.sh measures that stream too.)
  TestServer server({"--address", Link::kCameraAddress, "--video", "h264", "--width", "1280", "--height", "720",
                     "--fps", "30", "--kbps", "4000", "--pattern", "snow", "--encoder-threads", "4", "--duration",
                     "10", "--transports", "udp"});
  bool started = false;
  link.InCamera([&] { started = server.Start(60000); });
  if (!started) NOT_AVAILABLE("the test camera did not start: " + server.Error());

  const fs::path out = link.Dir() / "tqplay";
  fs::create_directories(link.Dir() / "registry");
  std::vector<std::string> args{TQ_TQPLAY_PATH, "--transport", "udp", "--json", "-t", kPlaySeconds};
  if (c.policy != nullptr) {
    args.push_back("--on-loss");
    args.push_back(c.policy);
  }
  args.push_back("-o");
  args.push_back(out.string());
  args.push_back(server.Url());
  // A registry of its own, no debugger output, the module next to tqplay.
  const RunResult run =
      RunProgram(args, &link.Client(), 60s,
                 {"TQ_REGISTRY_DIR=" + (link.Dir() / "registry").string(), "TQ_DEBUG_OUTPUT", "TQPLAY_MODULE"});
  ASSERT_FALSE(run.timedOut) << "tqplay did not end within 60 s";
  const int written = JsonNumber(run.out, "frames");
  const Decoded decoded = fs::exists(out / "video.h264") ? Decode(out / "video.h264") : Decoded{};

  const std::optional<LinkCounts> counts = link.Counts();
  ASSERT_TRUE(counts.has_value()) << "no nftables counters";
  std::printf("link: %llu UDP packets sent, %llu arrived, %llu dropped by the loss rule\n",
              static_cast<unsigned long long>(counts->sent), static_cast<unsigned long long>(counts->arrived),
              static_cast<unsigned long long>(counts->dropped));
  std::printf("tqplay: %d frames written, %d decoded, %d lines of decoder errors\n", written, decoded.frames,
              decoded.errorLines);
  RecordProperty("written", written);
  RecordProperty("decoded", decoded.frames);
  RecordProperty("decoder_error_lines", decoded.errorLines);

  // The link did what it was set to: nothing lost on the wire, the loss rule at its rate.
  ASSERT_GT(counts->arrived, static_cast<uint64_t>(kStreamFrames));
  EXPECT_LE(counts->sent - counts->arrived, counts->sent / 1000 + 1);
  const double dropped = 100.0 * static_cast<double>(counts->dropped) / static_cast<double>(counts->arrived);
  EXPECT_GE(dropped, c.link.lossPercent * 0.5);
  EXPECT_LE(dropped, c.link.lossPercent * 1.5);

  if (written > 0) {
    EXPECT_EQ(run.exitCode, 0) << run.err;
  }
  EXPECT_GE(decoded.frames, c.leastDecoded) << run.err;
  if (c.noDecoderErrors) {
    EXPECT_EQ(decoded.errorLines, 0);
    EXPECT_EQ(decoded.frames, written);  // every frame written decodes
  }
}

INSTANTIATE_TEST_SUITE_P(Links, LossyLink, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
