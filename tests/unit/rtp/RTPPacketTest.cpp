/*
 * Checks how raw bytes become an RTP packet, first in the bare header parser, then in a packet
 * filled through a reader, and last in a packet that is reused or resized. Input starts as a
 * well-formed packet that Bytes() builds from a Fields value; WithByte and Cut then damage it at a
 * known spot. Two fake readers hand such bytes to ReadFrom, which passes the reader's result on or
 * turns it into kReadMalformed. The log test counts lines under a rate limit that outlives a
 * single packet, so it resets that limit first.
 */
#include "rtp/RTPPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "RtpTestSupport.h"
#include "rtp/RTPSupport.h"
#include "session/IMediaReader.h"

namespace {

using rtptest::Bytes;
using rtptest::Fields;

// Takes the bytes by value and returns the changed copy, so calls can be nested and a shared
// vector such as good stays intact. The index is not checked and must lie inside the packet.
std::vector<uint8_t> WithByte(std::vector<uint8_t> b, size_t i, uint8_t v) {
  b[i] = v;
  return b;
}
// A length above the current size would append zeros instead of cutting, so n has to stay below
// what Bytes() built.
std::vector<uint8_t> Cut(std::vector<uint8_t> b, size_t n) {
  b.resize(n);
  return b;
}
// Each CSRC takes 4 bytes: 15 of them put the payload at 12 + 60 = 72.
Fields Csrc(uint8_t n, size_t payload) {
  Fields f;
  f.csrcCount = n;
  f.payload = payload;
  return f;
}
// Counts 32-bit words after the 4-byte extension header, so 0 words still add 4 bytes and move the
// payload to 16.
Fields Ext(int words, size_t payload) {
  Fields f;
  f.extensionWords = words;
  f.payload = payload;
  return f;
}
// The last padding byte holds the pad count. With 4 payload bytes and 2 of padding it sits at 12 +
// 4 + 1 = 17, the byte the pad count rows overwrite.
Fields Pad(uint8_t pad, size_t payload) {
  Fields f;
  f.padding = pad;
  f.payload = payload;
  return f;
}

// The offset and length are compared only in rows that expect kNone; the zeros in the error rows
// are fillers.
struct HeaderCase {
  const char* name;
  std::vector<uint8_t> bytes;
  RTPHeaderError error;
  uint32_t payloadOffset;
  uint32_t payloadLength;
};

TEST(RTPHeaderTest, EveryCountAndLengthIsCheckedAgainstThePacket) {
  // Everything optional at once: 12 fixed bytes, 2 CSRCs (8), the extension header (4) and one
  // word (4) put the payload at 28. Its length is 3, because the 4 padding bytes do not count as
  // payload.
  Fields all;
  all.csrcCount = 2;
  all.extensionWords = 1;
  all.payload = 3;
  all.padding = 4;
  // The cut rows stop one byte short of what the header promises: 67 bytes where 15 CSRCs need 72
  // would already fail, and 23 where a two-word extension needs 24. The length word 0xFFFF claims
  // 65535 words, 262140 bytes, which must not wrap to something that fits. A pad count of 6 with
  // only 5 bytes after the header is refused, as is a count of 0, while a pad of 5 over 5 bytes
  // leaves an empty payload.
  const std::vector<HeaderCase> cases = {
      {"fixed header and payload", Bytes(Fields{}), RTPHeaderError::kNone, 12, 4},
      {"fixed header alone", Bytes(Fields{.payload = 0}), RTPHeaderError::kNone, 12, 0},
      {"11 bytes", Cut(Bytes(Fields{}), 11), RTPHeaderError::kTooShort, 0, 0},
      {"empty", {}, RTPHeaderError::kTooShort, 0, 0},
      {"version 1", WithByte(Bytes(Fields{}), 0, 0x40), RTPHeaderError::kBadVersion, 0, 0},
      {"version 3", WithByte(Bytes(Fields{}), 0, 0xC0), RTPHeaderError::kBadVersion, 0, 0},
      {"15 CSRCs in a short packet", Cut(Bytes(Csrc(15, 0)), 12 + 56 - 1), RTPHeaderError::kCsrcPastEnd, 0, 0},
      {"15 CSRCs that just fit", Bytes(Csrc(15, 0)), RTPHeaderError::kNone, 72, 0},
      {"X without room for the extension header", Cut(Bytes(Ext(0, 0)), 14), RTPHeaderError::kExtensionPastEnd, 0, 0},
      {"X whose length runs past the end", Cut(Bytes(Ext(2, 0)), 12 + 4 + 7), RTPHeaderError::kExtensionPastEnd, 0, 0},
      {"X with the largest length word", WithByte(WithByte(Bytes(Ext(1, 8)), 14, 0xFF), 15, 0xFF),
       RTPHeaderError::kExtensionPastEnd, 0, 0},
      {"X with an empty body", Bytes(Ext(0, 5)), RTPHeaderError::kNone, 16, 5},
      {"CSRCs, extension and padding", Bytes(all), RTPHeaderError::kNone, 28, 3},
      {"P with pad count 0", WithByte(Bytes(Pad(2, 4)), 12 + 4 + 1, 0), RTPHeaderError::kBadPadding, 0, 0},
      {"P with pad reaching into the header", WithByte(Bytes(Pad(1, 4)), 12 + 4, 6), RTPHeaderError::kBadPadding, 0, 0},
      {"P padding the whole payload", Bytes(Pad(5, 0)), RTPHeaderError::kNone, 12, 0},
      {"P on a bare header", WithByte(Bytes(Fields{.payload = 0}), 0, 0xA0), RTPHeaderError::kBadPadding, 0, 0},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    RTPHeader h;
    // ASSERT leaves the whole test at the first wrong verdict, so the rows after it do not run.
    ASSERT_EQ(ParseRTPHeader(c.bytes, h), c.error);
    if (c.error != RTPHeaderError::kNone) continue;
    EXPECT_EQ(h.payloadOffset, c.payloadOffset);
    EXPECT_EQ(h.payloadLength, c.payloadLength);
    // Payload and padding together must end inside the packet. The sum is widened to size_t first,
    // so that large 32-bit parts do not wrap where size_t is wider.
    EXPECT_LE(size_t{h.payloadOffset} + h.payloadLength + h.paddingLength, c.bytes.size());
  }
}

TEST(RTPHeaderTest, FieldsAndTheExtensionBody) {
  // The values differ in every byte, so a swapped byte order shows up. With one CSRC the extension
  // header starts at 16, its body at 20, and after 8 body bytes the payload begins at 28.
  Fields f;
  f.seq = 0xBEEF;
  f.ts = 0xF0E1D2C3;
  f.ssrc = 0x01020304;
  f.pt = 26;
  f.marker = true;
  f.csrcCount = 1;
  f.extensionWords = 2;
  f.payload = 6;
  const std::vector<uint8_t> b = Bytes(f);
  RTPHeader h;
  ASSERT_EQ(ParseRTPHeader(b, h), RTPHeaderError::kNone);
  EXPECT_EQ(h.sequenceNumber, 0xBEEF);
  EXPECT_EQ(h.timestamp, 0xF0E1D2C3u);
  EXPECT_EQ(h.ssrc, 0x01020304u);
  EXPECT_EQ(h.payloadType, 26);
  EXPECT_TRUE(h.marker);
  EXPECT_EQ(h.csrcCount, 1);
  EXPECT_EQ(h.extensionProfile, 0xBEDE);
  EXPECT_EQ(h.extensionLength, 12u);  // 4-byte header + 2 words
  EXPECT_EQ(h.extensionBodyOffset, 20u);
  EXPECT_EQ(h.extensionBodyLength, 8u);
  EXPECT_EQ(h.payloadOffset, 28u);
  EXPECT_EQ(b[h.payloadOffset], 0xA0);  // the builder's first payload byte
}

// A reader in the shape the read threads call.
struct FakeReader {
  // The tests fill result, reportedMode and bytes by position, so these three must stay first and
  // in this order.
  int32_t result = 0;
  int32_t reportedMode = 0;
  std::vector<uint8_t> bytes;
  int32_t seenCapacity = 0;
  int32_t seenMode = 0;

  int32_t ReceivePacket(RTPPacket& packet, int32_t capacity, int32_t& mode) {
    seenCapacity = capacity;
    seenMode = mode;
    // With no bytes the packet is left alone and only the result speaks, as for a time-out or for
    // a count no data stands behind.
    if (!bytes.empty()) {
      // Growing does not keep the contents, so it has to come before the copy.
      packet.EnsureCapacity(static_cast<int32_t>(bytes.size()));
      std::memcpy(packet.GetData(), bytes.data(), bytes.size());
    }
    // The mode goes both ways: the caller's wish comes in and is noted above, and the mode of the
    // packet goes out.
    mode = reportedMode;
    return result;
  }
};

TEST(RTPPacketTest, ReadFromPassesReaderResultsAndRefusesWhatDoesNotParse) {
  struct Case {
    const char* name;
    int32_t result;
    std::vector<uint8_t> bytes;
    int32_t expect;
  };
  const std::vector<uint8_t> good = Bytes(Fields{.seq = 7, .payload = 100});
  // Results of 0, -1 and -2 come back unchanged. The 3000-byte row exceeds the default 1500 but
  // passes because the reader grew the packet; 5000 with no growth is refused, since the count may
  // not exceed the capacity.
  const std::vector<Case> cases = {
      {"nothing this time", 0, {}, 0},
      {"time-out", -2, {}, -2},
      {"read error", -1, {}, -1},
      {"a packet", static_cast<int32_t>(good.size()), good, static_cast<int32_t>(good.size())},
      {"a packet larger than the buffer, grown by the reader", 3000, Bytes(Fields{.payload = 2988}), 3000},
      {"5 bytes", 5, Cut(good, 5), RTPPacket::kReadMalformed},
      {"version 0", 20, WithByte(Cut(good, 20), 0, 0x00), RTPPacket::kReadMalformed},
      {"a count beyond the buffer", 5000, {}, RTPPacket::kReadMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTPPacket packet;
    FakeReader reader{c.result, 2, c.bytes};
    EXPECT_EQ(packet.ReadFrom(reader, 15), c.expect);
    // The reader is offered the full default capacity and the caller's mode, even in rows that end
    // in an error.
    EXPECT_EQ(reader.seenCapacity, RTPPacket::kDefaultCapacity);
    EXPECT_EQ(reader.seenMode, 15);
    if (c.expect > 0) {
      EXPECT_EQ(packet.GetLength(), c.expect);
      EXPECT_EQ(packet.GetMediaMode(), 2);
      // None of the accepted rows has padding, so the payload must reach exactly to the end of the
      // packet.
      EXPECT_EQ(packet.GetHeader().payloadOffset + packet.GetHeader().payloadLength, uint32_t(c.expect));
      // A small age shows that ReadFrom stamped the receive time itself, as nothing here sets it.
      EXPECT_LE(packet.GetAgeMs(), 1000u);
    }
    if (c.expect == RTPPacket::kReadMalformed) {
      EXPECT_NE(packet.GetHeaderError(), RTPHeaderError::kNone);
    }
  }
}

// The session's reader interface, as the read threads will hold it.
class InterleavedReader : public IMediaReader {
 public:
  HRESULT InitStream(int32_t) override { return S_OK; }
  HRESULT Close() override { return S_OK; }
  HRESULT Play(int64_t, int64_t) override { return S_OK; }
  HRESULT Pause() override { return S_OK; }
  bool IsPlaying() override { return true; }
  void StartReading() override {}
  // Unlike FakeReader this one never grows the packet, so it must check the capacity before it
  // copies; its 12 + 40 = 52 bytes fit.
  int32_t ReceivePacket(RTPPacket& packet, int32_t capacity, int32_t& mode) override {
    const std::vector<uint8_t> b = Bytes(Fields{.seq = 3, .payload = 40});
    if (static_cast<int32_t>(b.size()) > capacity) return -1;
    std::memcpy(packet.GetData(), b.data(), b.size());
    mode = 4;
    return static_cast<int32_t>(b.size());
  }
};

TEST(RTPPacketTest, ReadFromWorksThroughTheMediaReaderInterface) {
  InterleavedReader concrete;
  // Calling through the base reference makes ReadFrom use the virtual ReceivePacket, where the
  // test above passes a plain struct with no base class.
  IMediaReader& reader = concrete;
  RTPPacket packet;
  EXPECT_EQ(packet.ReadFrom(reader, 15), 52);
  EXPECT_EQ(packet.GetMediaMode(), 4);
  EXPECT_EQ(packet.GetSequenceNumber(), 3);
  EXPECT_EQ(packet.GetPayload().size(), 40u);
}

TEST(RTPPacketTest, MalformedPacketsAreLoggedWithTheReasonAndAtMostOnceASecond) {
  rtptest::LogCapture log;
  RTPPacket::ResetLogRateLimitForTest();
  RTPPacket packet;
  // The reader copies 16 good bytes but reports 8: the reported count decides the length, not what
  // lies in the buffer.
  FakeReader shortReader{8, 1, Bytes(Fields{})};
  EXPECT_EQ(packet.ReadFrom(shortReader, 1), RTPPacket::kReadMalformed);
  EXPECT_TRUE(log.Has(":E:RTP packet size too small"));
  EXPECT_TRUE(log.Has(":E:Parsing RTP header failed"));

  // Without this reset the next failure would fall into the same second as the one above and log
  // nothing.
  RTPPacket::ResetLogRateLimitForTest();
  log.Clear();
  FakeReader badVersion{16, 1, WithByte(Bytes(Fields{}), 0, 0x40)};
  for (int i = 0; i < 50; ++i) EXPECT_EQ(packet.ReadFrom(badVersion, 1), RTPPacket::kReadMalformed);
  // One failure writes two lines, the reason and the general one, so 50 failures within a second
  // leave 2 lines and not 100.
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_TRUE(log.Has(":E:RTP version number is not 2"));
}

TEST(RTPPacketTest, AReusedPacketKeepsNothingOfItsPreviousContents) {
  Fields rich;
  rich.csrcCount = 3;
  rich.extensionWords = 4;
  rich.padding = 3;
  rich.marker = true;
  auto packet = rtptest::Packet(Bytes(rich));
  ASSERT_TRUE(packet->ParseHeader());
  // These three are not part of the packet's bytes, so parsing new bytes alone would not overwrite
  // them; they have to be cleared on reuse.
  packet->SetPresentationTime(1234);
  packet->SetDiscontinuity(true);
  packet->SetExtendedSequence(70000);

  const std::vector<uint8_t> plain = Bytes(Fields{.seq = 9, .payload = 10});
  std::memcpy(packet->GetData(), plain.data(), plain.size());
  ASSERT_TRUE(packet->SetLength(static_cast<int32_t>(plain.size())));
  ASSERT_TRUE(packet->ParseHeader());
  EXPECT_EQ(packet->GetHeader().payloadOffset, 12u);
  EXPECT_EQ(packet->GetPayload().size(), 10u);
  EXPECT_EQ(packet->GetExtensionLength(), 0);
  EXPECT_EQ(packet->GetExtensionBody().size(), 0u);
  EXPECT_FALSE(packet->GetMarker());
  EXPECT_EQ(packet->GetPresentationTime(), 0);
  EXPECT_FALSE(packet->GetDiscontinuity());
  EXPECT_EQ(packet->GetExtendedSequence(), 0);
}

TEST(RTPPacketTest, CapacityGrowsForLargePacketsAndShrinksBackForThePool) {
  RTPPacket packet;
  EXPECT_EQ(packet.GetCapacity(), 1500);
  EXPECT_EQ(packet.EnsureCapacity(1000), 1500);  // never shrinks
  // A length equal to the capacity is the largest accepted. A refusal is reported by the return
  // value.
  EXPECT_TRUE(packet.SetLength(1500));
  EXPECT_FALSE(packet.SetLength(1501));
  EXPECT_FALSE(packet.SetLength(-1));
  EXPECT_EQ(packet.EnsureCapacity(65536), 65536);
  EXPECT_EQ(packet.GetLength(), 0);  // contents not kept
  packet.ShrinkCapacity(RTPPacket::kDefaultCapacity);
  EXPECT_EQ(packet.GetCapacity(), 1500);
  // The argument is an upper limit, not a target: 4000 does not make a 1500-byte buffer grow.
  packet.ShrinkCapacity(4000);
  EXPECT_EQ(packet.GetCapacity(), 1500);
}

TEST(RTPPacketTest, AgeCountsFromTheReceiveTime) {
  RTPPacket packet;
  packet.SetReceiveTimeMs(rtp::NowMs() - 250);
  // The lower bound is exact because time only adds to the 250 ms; the upper one is wide so that a
  // slow machine does not fail the test.
  EXPECT_GE(packet.GetAgeMs(), 250u);
  EXPECT_LT(packet.GetAgeMs(), 10000u);
  packet.SetReceiveTimeMs(rtp::NowMs() + 1000);  // a clock that went back gives 0, not 4 billion
  EXPECT_EQ(packet.GetAgeMs(), 0u);
}

}  // namespace
