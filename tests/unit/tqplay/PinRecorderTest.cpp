// A pin's file and counters, fed with the sink's events as the graph would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PinRecorder.h"

namespace tqplay {
namespace {

using Bytes = std::vector<BYTE>;

const Bytes kConfig = {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE};
const Bytes kIdr = {0, 0, 1, 0x65, 0x88};
const Bytes kSlice = {0, 0, 1, 0x41, 0x9A};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tqplay-rec-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

SinkEvent Sample(const Bytes& data, REFERENCE_TIME start, bool discontinuity = false, bool hasTime = true) {
  SinkEvent e;
  e.kind = SinkEvent::Sample;
  e.data = data;
  e.hasTime = hasTime;
  e.start = start;
  e.stop = start + 1;
  e.discontinuity = discontinuity;
  return e;
}

SinkEvent Kind(SinkEvent::Kind kind) {
  SinkEvent e;
  e.kind = kind;
  return e;
}

CMediaType H264() {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_H264);
  return mt;
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TqplayPinRecorder, WritesTheFileAndCountsFramesBytesAndDiscontinuities) {
  const TempDir dir;
  PinRecorder recorder("video", dir / "video.h264", MakeWriter(H264()));
  int changes = 0;
  recorder.SetChangeListener([&changes] { ++changes; });
  recorder.OnSinkEvent(Kind(SinkEvent::NewSegment));
  recorder.OnSinkEvent(Sample(kConfig, 0, true));
  recorder.OnSinkEvent(Sample(kIdr, 4000000));
  recorder.OnSinkEvent(Sample(kSlice, 4333333));
  recorder.OnSinkEvent(Sample({}, 4500000));  // empty samples are neither written nor counted
  recorder.OnSinkEvent(Sample(kSlice, 0, true, false));
  recorder.OnSinkEvent(Kind(SinkEvent::EndOfStream));

  const PinStats stats = recorder.Snapshot();
  EXPECT_EQ(stats.name, "video");
  EXPECT_EQ(stats.type, "H264");
  EXPECT_EQ(stats.frames, 3u);  // the configuration sample is no frame
  EXPECT_EQ(stats.bytes, kConfig.size() + kIdr.size() + 2 * kSlice.size());
  EXPECT_EQ(stats.discontinuities, 2u);
  EXPECT_TRUE(stats.hasTimes);
  EXPECT_EQ(stats.firstTime, 4000000);  // of frames only, and only those with a time
  EXPECT_EQ(stats.lastTime, 4333333);
  EXPECT_TRUE(stats.ended);
  EXPECT_TRUE(recorder.FirstFrameAt().has_value());
  EXPECT_EQ(changes, 2);  // the first frame and the end

  std::string error;
  EXPECT_TRUE(recorder.Close(error)) << error;
  Bytes expected = kConfig;
  for (const Bytes* b : {&kIdr, &kSlice, &kSlice}) expected.insert(expected.end(), b->begin(), b->end());
  EXPECT_EQ(ReadFile(dir / "video.h264"), expected);
}

TEST(TqplayPinRecorder, APinWithoutFramesLeavesNoFile) {
  const TempDir dir;
  PinRecorder recorder("video", dir / "video.h264", MakeWriter(H264()));
  recorder.OnSinkEvent(Sample(kConfig, 0, true));
  recorder.OnSinkEvent(Kind(SinkEvent::EndOfStream));
  EXPECT_EQ(recorder.Snapshot().bytes, 0u);
  std::string error;
  EXPECT_TRUE(recorder.Close(error));
  EXPECT_FALSE(std::filesystem::exists(dir / "video.h264"));
  EXPECT_FALSE(recorder.FirstFrameAt());
}

TEST(TqplayPinRecorder, SamplesAfterCloseAreDropped) {
  const TempDir dir;
  PinRecorder recorder("video", dir / "video.h264", MakeWriter(H264()));
  recorder.OnSinkEvent(Sample(kIdr, 0));
  std::string error;
  ASSERT_TRUE(recorder.Close(error));
  recorder.OnSinkEvent(Sample(kSlice, 1));
  EXPECT_EQ(recorder.Snapshot().frames, 1u);
  EXPECT_EQ(ReadFile(dir / "video.h264"), kIdr);
}

TEST(TqplayPinRecorder, AFileThatCannotBeMadeIsAnError) {
  const TempDir dir;
  // A file where the directory should be: no one, not even root, makes a file below it.
  std::ofstream(dir / "out") << "x";
  PinRecorder recorder("video", dir / "out" / "video.h264", MakeWriter(H264()));
  int changes = 0;
  recorder.SetChangeListener([&changes] { ++changes; });
  recorder.OnSinkEvent(Sample(kIdr, 0));
  recorder.OnSinkEvent(Sample(kSlice, 1));
  EXPECT_EQ(changes, 1);
  const PinStats stats = recorder.Snapshot();
  EXPECT_EQ(stats.frames, 0u);
  EXPECT_NE(stats.error.find("cannot write"), std::string::npos);
  std::string error;
  EXPECT_FALSE(recorder.Close(error));
  EXPECT_EQ(error, stats.error);
}

TEST(TqplayPinRecorder, FileNamesFollowThePinNames) {
  FileNamer names;
  EXPECT_EQ(names.Next("video", "h264"), "video.h264");
  EXPECT_EQ(names.Next("audio", "aac"), "audio.aac");
  EXPECT_EQ(names.Next("video", "h264"), "video-2.h264");
  EXPECT_EQ(names.Next("meta", "xml"), "meta.xml");
  EXPECT_EQ(names.Next("video", "m4v"), "video-3.m4v");
  // A pin name is never a path.
  EXPECT_EQ(names.Next("../x y", "bin"), "___x_y.bin");
  EXPECT_EQ(names.Next("", "bin"), "pin.bin");
  EXPECT_EQ(SafeFileStem("Cam_1-main"), "Cam_1-main");
}

}  // namespace
}  // namespace tqplay
