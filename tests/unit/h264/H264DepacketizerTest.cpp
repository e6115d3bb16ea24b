#include "rtp/H264Depacketizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "H264TestSupport.h"

namespace {

using h264test::LoadPackets;
using h264test::NalTypes;
using h264test::Packet;
using h264test::ReadFixture;
using h264test::SplitAnnexB;
using h264test::Unit;
using Nals = std::vector<std::vector<uint8_t>>;
using Packets = std::vector<std::unique_ptr<RTPPacket>>;

bool IsSlice(const std::vector<uint8_t>& nal) { return !nal.empty() && (nal[0] & 0x1F) >= 1 && (nal[0] & 0x1F) <= 5; }

// The pictures the encoder handed to the payloader, split at its access unit delimiters.
std::vector<Nals> EncodedPictures(const std::string& name) {
  std::vector<Nals> pictures;
  for (auto& nal : SplitAnnexB(ReadFixture("rtp/" + name))) {
    if ((nal[0] & 0x1F) == 9 || pictures.empty()) pictures.emplace_back();
    pictures.back().push_back(std::move(nal));
  }
  return pictures;
}

Nals Slices(const Nals& nals) {
  Nals out;
  for (const auto& n : nals) {
    if (IsSlice(n)) out.push_back(n);
  }
  return out;
}

std::vector<uint8_t> Config(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
  std::vector<uint8_t> c;
  for (const auto* s : {&sps, &pps}) {
    c.push_back(static_cast<uint8_t>(s->size() >> 8));
    c.push_back(static_cast<uint8_t>(s->size()));
    c.insert(c.end(), s->begin(), s->end());
  }
  return c;
}

// The in-band parameter sets of a recording: the first SPS and PPS packets.
std::vector<uint8_t> InBand(const Packets& packets, int type) {
  for (const auto& p : packets) {
    auto payload = p->GetPayload();
    if (!payload.empty() && (payload[0] & 0x1F) == type) return {payload.begin(), payload.end()};
  }
  return {};
}

Packets Without(Packets packets, std::vector<size_t> indexes) {
  Packets out;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (std::find(indexes.begin(), indexes.end(), i) == indexes.end()) out.push_back(std::move(packets[i]));
  }
  return out;
}

// Whether the slices of a damaged access unit are what arrived of a picture's: some of them,
// in order, each whole or (one cut short at a loss) its beginning.
bool PartOf(const Nals& got, const Nals& picture) {
  size_t at = 0;
  for (const auto& slice : got) {
    while (at < picture.size() &&
           !(slice.size() <= picture[at].size() && std::equal(slice.begin(), slice.end(), picture[at].begin()))) {
      ++at;
    }
    if (at == picture.size()) return false;
    ++at;
  }
  return !got.empty();
}

// Recorded streams and cuts of them. Each delivered access unit holds exactly the slices of one
// encoded picture, in order, or, marked damaged, what arrived of them: nothing from elsewhere.
TEST(H264Depacketizer, RecordedStreams) {
  const Packets fu = LoadPackets("fu-a.bin");
  const std::vector<uint8_t> sps = InBand(fu, 7), pps = InBand(fu, 8);
  ASSERT_FALSE(sps.empty());
  ASSERT_FALSE(pps.empty());
  const std::vector<uint8_t> sdp = Config(sps, pps);

  struct Case {
    const char* file;
    const char* encoded;
    std::vector<uint8_t> config;
    std::vector<size_t> drop;          // packet indexes taken out
    std::vector<size_t> pictures;      // the encoded picture of each delivered access unit
    std::vector<size_t> discontinuous;  // delivered access units marked so
    std::vector<int> firstTypes;       // NAL unit types at the start of the first access unit
    std::vector<size_t> damaged = {};   // delivered access units with a part missing
  };
  const Case cases[] = {
      {"single-nal.bin", "single-nal.h264", {}, {}, {0, 1, 2, 3, 4, 5}, {}, {7, 8, 5}},
      {"ext-csrc.bin", "single-nal.h264", {}, {}, {0, 1, 2, 3, 4, 5}, {}, {7, 8, 5}},
      // Without markers the next timestamp ends an access unit; the last stays open.
      {"no-marker.bin", "single-nal.h264", {}, {}, {0, 1, 2, 3, 4}, {}, {7, 8, 5}},
      {"stap-a-sps-pps-idr.bin", "stap-a-sps-pps-idr.h264", {}, {}, {0, 1, 2, 3, 4, 5}, {}, {7, 8, 5}},
      {"stap-a-truncated.bin", "stap-a-sps-pps-idr.h264", {}, {}, {0, 1, 2, 4, 5}, {3}, {7, 8, 5}},
      // The payloader repeats the parameter sets before every IDR slice: only the leading ones stay.
      {"fu-a.bin", "fu-a.h264", {}, {}, {0, 1, 2, 3, 4, 5}, {}, {7, 8, 5, 5, 5}},
      // Parameter sets from the session description only, in band only, and both.
      {"fu-a-no-sets.bin", "fu-a.h264", sdp, {}, {0, 1, 2, 3, 4, 5}, {}, {7, 8, 5, 5}},
      {"fu-a-no-sets.bin", "fu-a.h264", {}, {}, {0, 1, 2, 3, 4, 5}, {}, {5, 5}},
      {"fu-a.bin", "fu-a.h264", sdp, {}, {0, 1, 2, 3, 4, 5}, {}, {7, 8, 5, 5, 5}},
      // A slice that lost a middle fragment is cut at the loss; the picture's other slices stay.
      {"fu-a-lost-middle.bin", "fu-a.h264", {}, {}, {0, 1, 2, 3, 4, 5}, {1}, {7, 8, 5}, {1}},
      {"fu-a-short.bin", "fu-a.h264", {}, {}, {0, 1, 2, 3, 4, 5}, {1}, {7, 8, 5}, {1}},
      {"lost-whole-au.bin", "fu-a.h264", {}, {}, {0, 2, 3, 4, 5}, {1}, {7, 8, 5}},
      // The delimiter and first slice of picture 1 lost: it starts at a later slice.
      {"fu-a.bin", "fu-a.h264", {}, {22, 23}, {0, 1, 2, 3, 4, 5}, {1}, {7, 8, 5}, {1}},
      // Picture 1's marker packet lost: its tail is missing, picture 2 is whole.
      {"fu-a.bin", "fu-a.h264", {}, {28}, {0, 1, 2, 3, 4, 5}, {1}, {7, 8, 5}, {1}},
      // Picture 2's delimiter lost: picture 1 ended with its marker, picture 2 starts at a slice.
      {"fu-a.bin", "fu-a.h264", {}, {29}, {0, 1, 2, 3, 4, 5}, {2}, {7, 8, 5}},
      {"starts-with-p.bin", "fu-a.h264", {}, {}, {3, 4, 5}, {}, {7, 8, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " config " + std::to_string(c.config.size()) + " drop " +
                 ::testing::PrintToString(c.drop));
    const std::vector<Nals> encoded = EncodedPictures(c.encoded);
    ASSERT_EQ(encoded.size(), 6u);
    H264Depacketizer d;
    d.SetSdpConfig(c.config);
    const std::vector<Unit> units = h264test::Run(d, Without(LoadPackets(c.file), c.drop));
    ASSERT_EQ(units.size(), c.pictures.size());
    for (size_t i = 0; i < units.size(); ++i) {
      SCOPED_TRACE(i);
      const Nals nals = SplitAnnexB(units[i].bytes);
      const Nals& picture = encoded[c.pictures[i]];
      const bool damaged = std::find(c.damaged.begin(), c.damaged.end(), i) != c.damaged.end();
      EXPECT_EQ(units[i].damaged, damaged);
      if (damaged) {
        EXPECT_TRUE(PartOf(Slices(nals), Slices(picture)));
        EXPECT_NE(Slices(nals), Slices(picture));
      } else {
        EXPECT_EQ(Slices(nals), Slices(picture));
      }
      // No parameter set or delimiter after a slice, where a decoder would start a new picture.
      bool slice = false;
      for (const auto& n : nals) {
        const int type = n[0] & 0x1F;
        if (slice) {
          EXPECT_TRUE(type != 7 && type != 8 && type != 9) << type;
        }
        slice = slice || IsSlice(n);
      }
      const bool idr = (Slices(picture).front()[0] & 0x1F) == 5;
      EXPECT_EQ(units[i].sync, idr);
      EXPECT_EQ(units[i].discontinuity,
                std::find(c.discontinuous.begin(), c.discontinuous.end(), i) != c.discontinuous.end());
      if (i > 0) {
        EXPECT_GT(units[i].time, units[i - 1].time);
      }
    }
    const std::vector<int> types = NalTypes(units.front().bytes);
    ASSERT_GE(types.size(), c.firstTypes.size());
    EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + static_cast<ptrdiff_t>(c.firstTypes.size())),
              c.firstTypes);
    // Parameter sets that lead the first access unit are the stream's.
    const Nals first = SplitAnnexB(units.front().bytes);
    if (c.firstTypes[0] == 7 && c.encoded == std::string("fu-a.h264")) {
      EXPECT_EQ(first[0], sps);
      EXPECT_EQ(first[1], pps);
    }
  }
}

// Access units written with 4-byte start codes hold the same NAL units.
TEST(H264Depacketizer, FourByteStartCodes) {
  H264Depacketizer three, four(0, 4);
  const std::vector<Unit> a = h264test::Run(three, LoadPackets("stap-a-sps-pps-idr.bin"));
  const std::vector<Unit> b = h264test::Run(four, LoadPackets("stap-a-sps-pps-idr.bin"));
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(SplitAnnexB(a[i].bytes), SplitAnnexB(b[i].bytes));
    ASSERT_GE(b[i].bytes.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(b[i].bytes.begin(), b[i].bytes.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(b[i].bytes.size() - a[i].bytes.size(), SplitAnnexB(a[i].bytes).size());
  }
}

// An access unit that outgrows the buffer is dropped as it does, never written past it, and
// the next one delivered is marked; one that fits exactly is whole.
TEST(H264Depacketizer, AccessUnitsLargerThanTheBuffer) {
  H264Depacketizer unlimited;
  const std::vector<Unit> all = h264test::Run(unlimited, LoadPackets("fu-a.bin"));
  ASSERT_EQ(all.size(), 6u);
  size_t largestP = 0, largest = 0;
  for (const Unit& u : all) {
    largest = std::max(largest, u.bytes.size());
    if (!u.sync) largestP = std::max(largestP, u.bytes.size());
  }

  H264Depacketizer exact;
  const std::vector<Unit> whole = h264test::Run(exact, LoadPackets("fu-a.bin"), largest);
  ASSERT_EQ(whole.size(), 6u);
  for (const Unit& u : whole) EXPECT_FALSE(u.damaged);

  // Room for every P picture with the parameter sets that lead the first unit delivered, not
  // for the IDR pictures: those go, and the P picture after each comes marked.
  std::vector<uint8_t> config(256);
  size_t configSize = 0;
  ASSERT_TRUE(unlimited.WriteConfig(config, configSize));
  const size_t room = largestP + configSize;
  ASSERT_LT(room, all[0].bytes.size());
  ASSERT_LT(room, all[3].bytes.size());
  H264Depacketizer small;
  const std::vector<Unit> some = h264test::Run(small, LoadPackets("fu-a.bin"), room);
  ASSERT_EQ(some.size(), 4u);
  const size_t from[] = {1, 2, 4, 5};
  for (size_t i = 0; i < some.size(); ++i) {
    SCOPED_TRACE(i);
    const Unit& source = all[from[i]];
    EXPECT_LE(some[i].bytes.size(), room);
    EXPECT_FALSE(some[i].damaged);
    EXPECT_FALSE(some[i].sync);
    EXPECT_EQ(some[i].discontinuity, i == 0 || i == 2);
    EXPECT_EQ(some[i].time, source.time);
    EXPECT_EQ(Slices(SplitAnnexB(some[i].bytes)), Slices(SplitAnnexB(source.bytes)));
  }
  EXPECT_EQ(small.GetCounters().oversizeUnits, 2u);
  EXPECT_EQ(small.GetCounters().droppedUnits, 2u);
  EXPECT_EQ(small.GetCounters().damagedUnits, 0u);

  // The first IDR picture is dropped: the parameter sets (of the description here) lead the
  // first unit delivered, not the first tried.
  const Packets fu = LoadPackets("fu-a.bin");
  H264Depacketizer sdpOnly;
  sdpOnly.SetSdpConfig(Config(InBand(fu, 7), InBand(fu, 8)));
  const std::vector<Unit> first = h264test::Run(sdpOnly, LoadPackets("fu-a-no-sets.bin"), room);
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(first[0].sync);
  EXPECT_EQ(NalTypes(first[0].bytes)[0], 7);
  EXPECT_EQ(NalTypes(first[0].bytes)[1], 8);
  EXPECT_GT(sdpOnly.GetCounters().droppedUnits, 0u);
}

// Hand-made packet sequences for the cases a recording does not show.
struct P {
  uint16_t seq;
  uint32_t ts;
  bool marker;
  std::vector<uint8_t> payload;
  bool bufferMark = false;  // the buffer's discontinuity mark
};
struct U {
  const char* hex;  // bytes of the access unit; null: not compared
  bool sync;
  bool discontinuity;
  bool damaged = false;
};

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// IDR slice at macroblock 0, a P slice, SPS and PPS.
const std::vector<uint8_t> kIdr = {0x65, 0x88, 0x11};
const std::vector<uint8_t> kP = {0x41, 0x9A, 0x22};
const std::vector<uint8_t> kSps = {0x67, 0x42, 0xC0, 0x1E};
const std::vector<uint8_t> kPps = {0x68, 0xCE, 0x3C, 0x80};

TEST(H264Depacketizer, PacketSequences) {
  struct Case {
    const char* what;
    std::vector<P> packets;
    std::vector<U> units;
  };
  const Case cases[] = {
      {"FU-A 7C 85 starts NAL type 5",
       {{1, 10, false, {0x7C, 0x85, 0x88, 0xAA}}, {2, 10, false, {0x7C, 0x05, 0xBB}}, {3, 10, true, {0x7C, 0x45, 0xCC}}},
       {{"0000016588aabbcc", true, false}}},
      {"FU-A with start and end bits is a whole NAL unit", {{1, 10, true, {0x7C, 0xC5, 0x88, 0xAA}}},
       {{"0000016588aa", true, false}}},
      {"sequence numbers 65535 then 0 are contiguous",
       {{65535, 10, false, {0x7C, 0x85, 0x88}}, {0, 10, true, {0x7C, 0x45, 0xAA}}, {1, 20, true, kP}},
       {{"0000016588aa", true, false}, {"000001419a22", false, false}}},
      {"SPS and PPS without marker, then the IDR slice",
       {{1, 10, false, kSps}, {2, 10, false, kPps}, {3, 10, true, kIdr}},
       {{"0000016742c01e00000168ce3c8000000165881" "1", true, false}}},
      {"STAP-A of SPS, PPS and IDR",
       {{1, 10, true, {0x78, 0, 4, 0x67, 0x42, 0xC0, 0x1E, 0, 4, 0x68, 0xCE, 0x3C, 0x80, 0, 3, 0x65, 0x88, 0x11}}},
       {{"0000016742c01e00000168ce3c80000001658811", true, false}}},
      {"P slices before the first IDR are dropped", {{1, 10, true, kP}, {2, 20, true, kIdr}, {3, 30, true, kP}},
       {{"000001658811", true, false}, {"000001419a22", false, false}}},
      {"an IDR slice that does not start its picture starts the stream damaged",
       {{1, 10, true, {0x65, 0x01, 0x11}}, {2, 20, true, kIdr}},
       {{"000001650111", true, true, true}, {"000001658811", true, false}}},
      {"a lost access unit marks the next, whole", {{1, 10, true, kIdr}, {3, 30, true, kP}},
       {{nullptr, true, false}, {"000001419a22", false, true}}},
      {"the buffer's mark reaches the next access unit",
       {{1, 10, true, kIdr}, {2, 20, false, kP, true}, {3, 20, true, kP}},
       {{nullptr, true, false}, {"000001419a22000001419a22", false, true}}},
      {"a fragment without its start",
       {{1, 10, true, kIdr}, {2, 20, false, {0x5C, 0x01, 0xAA}}, {3, 20, true, {0x5C, 0x41, 0xBB}}, {4, 30, true, kP}},
       {{nullptr, true, false}, {"000001419a22", false, true}}},
      // A slice whose fragments stop short is kept up to where they stop.
      {"a marker while a fragment is open",
       {{1, 10, true, kIdr}, {2, 20, true, {0x5C, 0x81, 0x9A}}, {3, 30, true, kP}},
       {{nullptr, true, false}, {"000001419a", false, true, true}, {"000001419a22", false, false}}},
      {"a new NAL unit while a fragment is open",
       {{1, 10, true, kIdr}, {2, 20, false, {0x5C, 0x81, 0x9A}}, {3, 20, true, kP}, {4, 30, true, kP}},
       {{nullptr, true, false}, {"000001419a000001419a22", false, true, true}, {"000001419a22", false, false}}},
      {"a new timestamp while a fragment is open",
       {{1, 10, true, kIdr}, {2, 20, false, {0x5C, 0x81, 0x9A}}, {3, 30, true, kP}},
       {{nullptr, true, false}, {"000001419a", false, true, true}, {"000001419a22", false, false}}},
      {"an FU-A lost in the middle: the slice up to the loss",
       {{1, 10, true, kIdr}, {2, 20, false, {0x5C, 0x81, 0x9A, 0x01}}, {4, 20, false, {0x5C, 0x01, 0x03}},
        {5, 20, true, {0x5C, 0x41, 0x04}}, {6, 30, true, kP}},
       {{nullptr, true, false}, {"000001419a01", false, true, true}, {"000001419a22", false, false}}},
      {"an FU-A lost at the start: the rest of that slice goes, the next slice stays",
       {{1, 10, true, kIdr}, {3, 20, false, {0x5C, 0x01, 0xAA}}, {4, 20, false, {0x5C, 0x41, 0xBB}},
        {5, 20, true, {0x41, 0x01, 0x22}}, {6, 30, true, kP}},
       {{nullptr, true, false}, {"000001410122", false, true, true}, {"000001419a22", false, false}}},
      {"an FU-A lost at the end: the picture ends at the next timestamp, cut",
       {{1, 10, true, kIdr}, {2, 20, false, {0x5C, 0x81, 0x9A, 0x01}}, {3, 20, false, {0x5C, 0x01, 0x02}},
        {5, 30, true, kP}},
       {{nullptr, true, false}, {"000001419a0102", false, true, true}, {"000001419a22", false, false}}},
      {"an FU-A of another NAL unit type cut short is left out",
       {{1, 10, true, kIdr}, {2, 20, false, {0x46, 0x01}}, {3, 20, false, {0x5C, 0x86, 0x05, 0x01}},
        {5, 20, true, kP}},
       {{nullptr, true, false}, {"0000014601000001419a22", false, true, true}}},
      {"a lost slice between STAP-A slices: the others stay",
       {{1, 10, true, kIdr}, {2, 20, false, {0x78, 0, 3, 0x41, 0x9A, 0x22, 0, 3, 0x41, 0x01, 0x33}},
        {4, 20, true, {0x41, 0x01, 0x44}}},
       {{nullptr, true, false}, {"000001419a22000001410133000001410144", false, true, true}}},
      {"a malformed STAP-A inside a picture: the others stay",
       {{1, 10, true, kIdr}, {2, 20, false, kP}, {3, 20, false, {0x78, 0, 9, 0x41}}, {4, 20, true, {0x41, 0x01, 0x44}}},
       {{nullptr, true, false}, {"000001419a22000001410144", false, true, true}}},
      {"a lost packet with nothing but a slice's fragments: the picture goes",
       {{1, 10, true, kIdr}, {3, 20, true, {0x5C, 0x41, 0xBB}}, {4, 30, true, kP}},
       {{nullptr, true, false}, {"000001419a22", false, true}}},
      {"a new timestamp ends an access unit without marker",
       {{1, 10, false, kIdr}, {2, 20, false, kP}, {3, 30, true, kP}},
       {{"000001658811", true, false}, {"000001419a22", false, false}, {"000001419a22", false, false}}},
      {"a slice after a gap that does not start its picture",
       {{1, 10, true, kIdr}, {3, 20, true, {0x41, 0x01, 0x22}}, {4, 30, true, kP}},
       {{nullptr, true, false}, {"000001410122", false, true, true}, {"000001419a22", false, false}}},
      {"a slice after a gap that starts its picture", {{1, 10, true, kIdr}, {3, 20, true, kP}},
       {{nullptr, true, false}, {"000001419a22", false, true}}},
      // A malformed packet is a lost one.
      {"an empty payload", {{1, 10, true, kIdr}, {2, 20, false, {}}, {3, 20, true, kP}, {4, 30, true, kP}},
       {{nullptr, true, false}, {"000001419a22", false, true}, {"000001419a22", false, false}}},
      {"a 13-byte FU-A", {{1, 10, true, kIdr}, {2, 20, false, {0x5C}}, {3, 20, true, kP}, {4, 30, true, kP}},
       {{nullptr, true, false}, {"000001419a22", false, true}, {"000001419a22", false, false}}},
      {"STAP-A with a size past its end",
       {{1, 10, true, kIdr}, {2, 20, true, {0x78, 0, 3, 0x41, 0x9A, 0x22, 0, 4, 0x41, 0x9A, 0x22}}, {3, 30, true, kP}},
       {{nullptr, true, false}, {"000001419a22", false, true}}},
      {"STAP-A with a cut size field",
       {{1, 10, true, kIdr}, {2, 20, true, {0x78, 0, 3, 0x41, 0x9A, 0x22, 0}}, {3, 30, true, kP}},
       {{nullptr, true, false}, {"000001419a22", false, true}}},
      {"STAP-A with a NAL unit of size 0",
       {{1, 10, true, kIdr}, {2, 20, true, {0x78, 0, 0, 0, 3, 0x41, 0x9A, 0x22}}, {3, 30, true, kP}},
       {{nullptr, true, false}, {"000001419a22", false, true}}},
      {"STAP-A without NAL units", {{1, 10, true, kIdr}, {2, 20, true, {0x78}}, {3, 30, true, kP}},
       {{nullptr, true, false}, {"000001419a22", false, true}}},
      {"STAP-B, MTAP16, MTAP24 and FU-B are dropped",
       {{1, 10, true, kIdr}, {2, 20, true, {0x79, 0, 0, 0, 3, 0x41, 0x9A, 0x22}}, {3, 30, true, {0x7A, 1, 2}},
        {4, 40, true, {0x7B, 1, 2}}, {5, 50, true, {0x7D, 0x81, 0, 0, 0x9A}}, {6, 60, true, kP}},
       {{nullptr, true, false}, {"000001419a22", false, true}}},
      {"undefined types 0, 30 and 31 are ignored",
       {{1, 10, true, kIdr}, {2, 20, false, {0x00, 1}}, {3, 20, false, {0x1E, 1}}, {4, 20, false, {0x1F, 1}},
        {5, 20, true, kP}},
       {{nullptr, true, false}, {"000001419a22", false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Packets packets;
    for (const P& p : c.packets) {
      packets.push_back(Packet(p.seq, p.ts, p.marker, p.payload));
      packets.back()->SetDiscontinuity(p.bufferMark);
    }
    H264Depacketizer d;
    const std::vector<Unit> units = h264test::Run(d, packets);
    ASSERT_EQ(units.size(), c.units.size());
    for (size_t i = 0; i < units.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.units[i].hex) {
        EXPECT_EQ(Hex(units[i].bytes), c.units[i].hex);
      }
      EXPECT_EQ(units[i].sync, c.units[i].sync);
      EXPECT_EQ(units[i].discontinuity, c.units[i].discontinuity);
      EXPECT_EQ(units[i].damaged, c.units[i].damaged);
    }
  }
}

// A unit left open when the next buffer is given (the pin gave up waiting) is lost, with the
// rest of its packets; after a flush the next unit is marked and the parameter sets stay.
TEST(H264Depacketizer, BuffersAndFlush) {
  H264Depacketizer d;
  std::vector<uint8_t> a(64), b(64);
  d.BeginUnit(a);
  EXPECT_EQ(d.Push(*Packet(1, 10, false, kSps)), H264Depacketizer::Result::kNeedMore);
  EXPECT_EQ(d.Push(*Packet(2, 10, false, kIdr)), H264Depacketizer::Result::kNeedMore);
  d.BeginUnit(b);
  EXPECT_EQ(d.Push(*Packet(3, 10, true, kIdr)), H264Depacketizer::Result::kNeedMore);
  ASSERT_EQ(d.Push(*Packet(4, 20, true, kP)), H264Depacketizer::Result::kUnit);
  EXPECT_TRUE(d.GetUnit().discontinuity);
  EXPECT_EQ(d.GetUnit().size, 7u + 6u);  // the SPS kept, then the P slice
  EXPECT_EQ(d.GetUnit().time, 20);

  d.BeginUnit(a);
  d.Push(*Packet(5, 30, false, kP));
  d.Flush();
  d.BeginUnit(a);
  ASSERT_EQ(d.Push(*Packet(100, 40, true, kP)), H264Depacketizer::Result::kUnit);
  EXPECT_TRUE(d.GetUnit().discontinuity);
  EXPECT_TRUE(d.IsStarted());
  EXPECT_EQ(std::vector<uint8_t>(d.GetSps().begin(), d.GetSps().end()), kSps);

  // A timestamp change hands the packet back until the next buffer is given.
  d.BeginUnit(a);
  EXPECT_EQ(d.Push(*Packet(101, 50, false, kP)), H264Depacketizer::Result::kNeedMore);
  const auto next = Packet(102, 60, true, kP);
  EXPECT_EQ(d.Push(*next), H264Depacketizer::Result::kUnitBefore);
  EXPECT_FALSE(d.GetUnit().discontinuity);
  EXPECT_EQ(d.GetUnit().time, 50);
  d.BeginUnit(b);
  ASSERT_EQ(d.Push(*next), H264Depacketizer::Result::kUnit);
  EXPECT_FALSE(d.GetUnit().discontinuity);
  EXPECT_EQ(d.GetCounters().packets, 8u);  // the packet handed back counts once
}

TEST(H264Depacketizer, ParameterSets) {
  auto config = [](std::vector<std::vector<uint8_t>> sets, size_t cut = 0) {
    std::vector<uint8_t> c;
    for (const auto& s : sets) {
      c.push_back(static_cast<uint8_t>(s.size() >> 8));
      c.push_back(static_cast<uint8_t>(s.size()));
      c.insert(c.end(), s.begin(), s.end());
    }
    c.resize(c.size() - cut);
    return c;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> config;
    const char* written;  // null: none
  };
  const Case cases[] = {
      {"SPS and PPS", config({kSps, kPps}), "0000016742c01e00000168ce3c80"},
      {"PPS before SPS", config({kPps, kSps}), "0000016742c01e00000168ce3c80"},
      {"one set and an empty second", config({kSps, {}}), "0000016742c01e"},
      {"the second set cut short", config({kSps, kPps}, 1), "0000016742c01e"},
      {"a length past the end", config({kSps}, 1), nullptr},
      {"a length field cut", std::vector<uint8_t>{0x00}, nullptr},
      {"neither set", config({{0x06, 0x05}}), nullptr},
      {"nothing", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    H264Depacketizer d;
    d.SetSdpConfig(c.config);
    std::vector<uint8_t> out(64);
    size_t size = 99;
    EXPECT_EQ(d.WriteConfig(out, size), c.written != nullptr);
    out.resize(size);
    EXPECT_EQ(Hex(out), c.written ? c.written : "");
  }

  // In-band sets replace those of the description, so the configuration matches the stream.
  H264Depacketizer d;
  d.SetSdpConfig(config({kSps, kPps}));
  const uint32_t generation = d.GetParameterSetGeneration();
  const std::vector<uint8_t> newSps = {0x67, 0x64, 0x00, 0x28};
  const std::vector<Unit> units = h264test::Run(d, [&] {
    Packets p;
    p.push_back(Packet(1, 10, false, kSps));  // the same: no change
    p.push_back(Packet(2, 10, false, newSps));
    p.push_back(Packet(3, 10, true, kIdr));
    return p;
  }());
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(Hex(units[0].bytes), "00000167640028000001" "68ce3c80000001658811");
  EXPECT_EQ(d.GetParameterSetGeneration(), generation + 1);
  std::vector<uint8_t> out(14);
  size_t size = 0;
  ASSERT_TRUE(d.WriteConfig(out, size));  // exactly the room it needs
  EXPECT_EQ(Hex(out), "000001676400280000" "0168ce3c80");
  out.resize(13);
  EXPECT_FALSE(d.WriteConfig(out, size));
  EXPECT_EQ(size, 0u);
}

}  // namespace
