/*
 * Plays the network peer in tests: Push queues bytes, Read and ReadStream both take them through
 * Next, and Write collects its input for Written. A chunk boundary is also a read boundary, so a
 * test decides where a message is torn. One mutex guards the queue and the recorded output, which
 * lets a test push or close while another thread reads. Close is final and wins over chunks still
 * queued.
 */
#pragma once
// An IConnection that serves scripted byte chunks and records what is written.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "net/IConnection.h"

class ScriptedConnection : public IConnection {
 public:
  ScriptedConnection() = default;
  explicit ScriptedConnection(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}

  void Push(std::string chunk) {
    std::lock_guard l(m_);
    chunks_.push_back(std::move(chunk));
    cv_.notify_all();
  }
  // What Read returns once the script is used up: kReadTimeout (default), kReadError, or
  // kWaitForever-style blocking until Close (blockAtEnd).
  void SetEndResult(int result) { endResult_ = result; }
  // With blocking on, Next waits for a chunk or Close, so neither the end result nor the endless
  // chunk comes into play.
  void SetBlockAtEnd(bool block) { blockAtEnd_ = block; }
  // Write returns any value but 0 as it stands and records nothing; 0 restores normal writing.
  void SetWriteResult(int result) { writeResult_ = result; }
  // Served again and again once the script is used up: a peer that never stops talking.
  void SetEndless(std::string chunk) { endless_ = std::move(chunk); }

  bool Connect(NetContext*, unsigned) override { return true; }
  int Read(uint8_t* buffer, unsigned length, unsigned) override { return Next(buffer, length, false); }
  int ReadStream(uint8_t* buffer, unsigned length, unsigned) override { return Next(buffer, length, true); }
  int Write(const uint8_t* buffer, unsigned length) override {
    std::lock_guard l(m_);
    if (writeResult_ != 0) return writeResult_;
    written_.append(reinterpret_cast<const char*>(buffer), length);
    return static_cast<int>(length);
  }
  void Close() override {
    std::lock_guard l(m_);
    closed_ = true;
    cv_.notify_all();
  }
  bool SetPaused(bool) override { return true; }
  bool AuthenticateURL(const std::string&, std::string&, std::string&) override { return false; }
  void SetMediaMode(const unsigned&) override {}

  std::string Written() const {
    std::lock_guard l(m_);
    return written_;
  }
  size_t Remaining() const {
    std::lock_guard l(m_);
    size_t n = 0;
    for (const auto& c : chunks_) n += c.size();
    return n;
  }
  // Both counters include failed reads. They are read without the lock, so look at them when no
  // other thread is reading.
  int reads = 0;
  int streamReads = 0;

 private:
  int Next(uint8_t* buffer, unsigned length, bool stream) {
    std::unique_lock l(m_);
    ++(stream ? streamReads : reads);
    if (blockAtEnd_) cv_.wait(l, [&] { return closed_ || !chunks_.empty(); });
    if (closed_) return kReadError;
    if (chunks_.empty() && !endless_.empty()) chunks_.push_back(endless_);
    if (chunks_.empty()) return endResult_;
    std::string& c = chunks_.front();
    // One call serves at most one chunk, and the rest stays in front: 10 bytes read with length 4
    // come as 4, 4 and 2.
    size_t n = std::min<size_t>(length, c.size());
    std::memcpy(buffer, c.data(), n);
    if (n == c.size()) chunks_.pop_front();
    else c.erase(0, n);
    return static_cast<int>(n);
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  std::string written_;
  std::string endless_;
  int endResult_ = kReadTimeout;
  int writeResult_ = 0;
  bool blockAtEnd_ = false;
  bool closed_ = false;
};

// Chunks cut at the given positions.
inline std::vector<std::string> SplitAt(const std::string& s, std::vector<size_t> cuts) {
  // Cuts must ascend and lie within the text: "abcdef" cut at 2 and 4 gives "ab", "cd" and "ef".
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t c : cuts) {
    out.push_back(s.substr(from, c - from));
    from = c;
  }
  out.push_back(s.substr(from));
  return out;
}

inline std::string ReadFixture(const std::string& name) {
  // Binary mode keeps the CRLFs as stored. A file that cannot be opened yields an empty string.
  std::ifstream in(std::string(TQ_SOURCE_DIR) + "/tests/fixtures/rtsp/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
