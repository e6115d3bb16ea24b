/*
 * Turns a handful of header fields into the bytes of an RTP datagram and loads them into packets
 * for the tests. Fields goes through Bytes to the wire form, and Packet copies that into an
 * RTPPacket marked as received. The overload taking bytes leaves parsing to its caller, so
 * malformed input can be tried; the one taking a sequence number parses at once. Restamp rewrites
 * a packet in place and parses it again.
 */
#pragma once
// Packet building for the RTP tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/Log.h"
#include "platform/win/DebugOutput.h"
#include "rtp/RTPPacket.h"
#include "../session/EventTestSupport.h"

namespace rtptest {

struct Fields {
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0x11223344;
  uint8_t pt = 96;
  bool marker = false;
  // Goes unmasked into the low four bits of the first byte, so it must not exceed 15: 16 would set
  // the extension bit.
  uint8_t csrcCount = 0;
  // 0 still writes the four-byte extension header, with a length of zero words.
  int extensionWords = -1;  // -1: no extension
  uint8_t padding = 0;      // 0: P clear
  size_t payload = 4;
};

inline std::vector<uint8_t> Bytes(const Fields& f) {
  std::vector<uint8_t> b;
  b.push_back(static_cast<uint8_t>(0x80 | (f.padding ? 0x20 : 0) | (f.extensionWords >= 0 ? 0x10 : 0) | f.csrcCount));
  b.push_back(static_cast<uint8_t>((f.marker ? 0x80 : 0) | f.pt));
  b.push_back(static_cast<uint8_t>(f.seq >> 8));
  b.push_back(static_cast<uint8_t>(f.seq));
  // Most significant byte first, as RTP requires.
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(f.ts >> (8 * i)));
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(f.ssrc >> (8 * i)));
  for (int c = 0; c < f.csrcCount; ++c) b.insert(b.end(), {0xC0, 0, 0, static_cast<uint8_t>(c)});
  if (f.extensionWords >= 0) {
    b.insert(b.end(), {0xBE, 0xDE, static_cast<uint8_t>(f.extensionWords >> 8), static_cast<uint8_t>(f.extensionWords)});
    for (int w = 0; w < f.extensionWords; ++w) b.insert(b.end(), {0xE0, 0xE1, 0xE2, 0xE3});
  }
  for (size_t i = 0; i < f.payload; ++i) b.push_back(static_cast<uint8_t>(0xA0 + i));
  if (f.padding) {
    // The last padding byte holds the count and includes itself: a padding of 3 appends 0, 0, 3.
    for (int i = 1; i < f.padding; ++i) b.push_back(0);
    b.push_back(f.padding);
  }
  return b;
}

inline std::unique_ptr<RTPPacket> Packet(const std::vector<uint8_t>& bytes) {
  auto p = std::make_unique<RTPPacket>(static_cast<int32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), p->GetData());
  p->SetLength(static_cast<int32_t>(bytes.size()));
  p->MarkReceived();
  return p;
}

// A parsed packet with sequence number and timestamp.
inline std::unique_ptr<RTPPacket> Packet(uint16_t seq, uint32_t ts = 0, size_t payload = 4) {
  Fields f;
  f.seq = seq;
  f.ts = ts;
  f.payload = payload;
  auto p = Packet(Bytes(f));
  EXPECT_TRUE(p->ParseHeader());
  return p;
}

// Gives a recycled packet a new sequence number and timestamp, as a read thread refills it.
inline void Restamp(RTPPacket& p, uint16_t seq, uint32_t ts) {
  // Bytes 2 to 3 hold the sequence number and 4 to 7 the timestamp; the SSRC, payload and length
  // stay as they were.
  uint8_t* d = p.GetData();
  d[2] = static_cast<uint8_t>(seq >> 8);
  d[3] = static_cast<uint8_t>(seq);
  for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  p.MarkReceived();
  EXPECT_TRUE(p.ParseHeader());
}

// Captures the log's debugger output (the log before registration writes level 2 there).
using LogCapture = event_test::LogCapture;

}  // namespace rtptest
