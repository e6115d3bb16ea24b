// A pin's file and counters, fed with the sink's events as the graph would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "OutputFile.h"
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

// Output directories may be shared: what another user planted under the file's name is never
// written through, and nothing of it changes.
TEST(TqplayPinRecorder, APlantedNameIsRefusedAndWhatItNamesStaysUntouched) {
  const Bytes victim = {'k', 'e', 'e', 'p'};
  struct Case {
    const char* what;
    void (*plant)(const std::filesystem::path& file, const std::filesystem::path& victim);
    const char* said;  // empty: the file is taken
  } cases[] = {
      {"a symbolic link to another file",
       [](const std::filesystem::path& f, const std::filesystem::path& v) { std::filesystem::create_symlink(v, f); },
       "symbolic link: refused"},
      {"a dangling symbolic link",
       [](const std::filesystem::path& f, const std::filesystem::path& v) {
         std::filesystem::create_symlink(v.string() + ".new", f);
       },
       "symbolic link: refused"},
      {"a hard link to another file",
       [](const std::filesystem::path& f, const std::filesystem::path& v) { std::filesystem::create_hard_link(v, f); },
       "has 2 links: refused"},
      {"a FIFO nobody reads", [](const std::filesystem::path& f, const std::filesystem::path&) { mkfifo(f.c_str(), 0666); },
       "FIFO: refused"},
      {"another user's file",
       [](const std::filesystem::path& f, const std::filesystem::path&) {
         std::ofstream(f) << "theirs";
         if (chown(f.c_str(), 4242, 4242) != 0) std::filesystem::remove(f);  // cannot without root: case moot
       },
       "belongs to another user (uid 4242): refused"},
      {"an old file of our own", [](const std::filesystem::path& f, const std::filesystem::path&) { std::ofstream(f) << "an older, longer recording"; },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    std::ofstream(dir / "victim", std::ios::binary).write(reinterpret_cast<const char*>(victim.data()), 4);
    c.plant(dir / "video.h264", dir / "victim");
    if (!std::filesystem::exists(std::filesystem::symlink_status(dir / "video.h264"))) continue;
    PinRecorder recorder("video", dir / "video.h264", MakeWriter(H264()));
    recorder.OnSinkEvent(Sample(kIdr, 0));  // returns at once, also for a FIFO
    std::string error;
    const bool closed = recorder.Close(error);
    EXPECT_EQ(ReadFile(dir / "victim"), victim);
    EXPECT_FALSE(std::filesystem::exists(dir / "victim.new"));
    if (*c.said == '\0') {
      EXPECT_TRUE(closed) << error;
      EXPECT_EQ(ReadFile(dir / "video.h264"), kIdr);  // emptied first
    } else {
      EXPECT_FALSE(closed);
      EXPECT_NE(error.find("cannot write " + (dir / "video.h264").string() + ": "), std::string::npos) << error;
      EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }
  }
}

TEST(TqplayOutputFile, IsClosedOnExec) {
  const TempDir dir;
  std::string error;
  auto file = OutputFile::Create(dir / "a.bin", error);
  ASSERT_TRUE(file) << error;
  int flags = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == dir / "a.bin") {
      flags = fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    }
  }
  ASSERT_NE(flags, -1);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST(TqplayPinRecorder, AFileStopsBeforeItWouldPassMaxSizeWithWholeSamples) {
  const TempDir dir;
  // Configuration (10 bytes) and an IDR (5) fit into 22 bytes, and so does one slice (5); the
  // second slice would make 25.
  PinRecorder recorder("video", dir / "video.h264", MakeWriter(H264()), 22);
  int changes = 0;
  recorder.SetChangeListener([&changes] { ++changes; });
  recorder.OnSinkEvent(Sample(kConfig, 0, true));
  recorder.OnSinkEvent(Sample(kIdr, 1));
  recorder.OnSinkEvent(Sample(kSlice, 2));
  EXPECT_FALSE(recorder.Snapshot().sizeLimited);
  recorder.OnSinkEvent(Sample(kSlice, 3));
  const Bytes small = {0, 0, 1, 0x41};
  recorder.OnSinkEvent(Sample(small, 4));  // would fit, but the file has stopped
  const PinStats stats = recorder.Snapshot();
  EXPECT_TRUE(stats.sizeLimited);
  EXPECT_TRUE(stats.error.empty()) << stats.error;
  EXPECT_EQ(stats.frames, 2u);
  EXPECT_EQ(stats.bytes, 20u);
  EXPECT_EQ(changes, 2);  // the first frame and the limit
  std::string error;
  EXPECT_TRUE(recorder.Close(error)) << error;
  Bytes expected = kConfig;
  for (const Bytes* b : {&kIdr, &kSlice}) expected.insert(expected.end(), b->begin(), b->end());
  EXPECT_EQ(ReadFile(dir / "video.h264"), expected);

  // The parameter sets the writer puts before a first sample count as well: 7 bytes of them and
  // the IDR's 5 do not fit into 10, and the file stays empty.
  CMediaType type = H264();
  type.SetFormatType(&FORMAT_MPEG2Video);
  const Bytes header = {0, 4, 0x67, 0x42, 0, 0x1E};
  const size_t at = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
  BYTE* block = type.AllocFormatBuffer(static_cast<ULONG>(at + header.size()));
  reinterpret_cast<MPEG2VIDEOINFO*>(block)->cbSequenceHeader = static_cast<DWORD>(header.size());
  std::memcpy(block + at, header.data(), header.size());
  PinRecorder tight("video", dir / "tight.h264", MakeWriter(type), 10);
  tight.OnSinkEvent(Sample(kIdr, 0));
  EXPECT_TRUE(tight.Snapshot().sizeLimited);
  EXPECT_TRUE(tight.Close(error)) << error;
  EXPECT_EQ(std::filesystem::file_size(dir / "tight.h264"), 0u);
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
