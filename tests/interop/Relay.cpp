/*
 * Passes TCP bytes both ways between clients and one camera, all from a single background thread.
 * The constructor opens the listener and starts Run, which polls it together with both sockets of
 * each connection. Client bytes are recorded and written on at once. Camera bytes go straight
 * through without a rewrite; otherwise they gather per connection until Forward can cut off a
 * whole frame or message. The record is shared with callers under the mutex, while the connection
 * list belongs to Run alone.
 */
#include "Relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <vector>

namespace {

// write may take only part of the data, so this repeats from where it stopped.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// The Content-Length of a header block; 0 without one.
size_t ContentLength(std::string_view headers) {
  size_t at = 0;
  while (at < headers.size()) {
    const size_t end = headers.find("\r\n", at);
    const std::string_view line = headers.substr(at, end == std::string_view::npos ? end : end - at);
    // The 15 is the length of "Content-Length:", and strtoul skips the space after it, so
    // "Content-Length: 42" gives 42.
    if (StartsWithNoCase(line, "Content-Length:")) return std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  return 0;
}

}  // namespace

struct Relay::Downstream {
  std::string pending;  // camera bytes not yet forwarded: an incomplete frame or message
};

Relay::Relay(const std::string& host, int port, Rewrite rewrite) : rewrite_(std::move(rewrite)) {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // The port in the address is still 0, so the kernel picks a free one; getsockname then reads it
  // back.
  bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listen_, 4);
  socklen_t length = sizeof a;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length);
  port_ = ntohs(a.sin_port);
  upstream_.sin_family = AF_INET;
  upstream_.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &upstream_.sin_addr);
  // Started last, because Run uses the listener, the camera address and the rewrite without a
  // lock.
  thread_ = std::thread([this] { Run(); });
}

Relay::~Relay() {
  stop_ = true;
  // Run notices the flag after at most one 50 ms poll wait when idle. Joining before the close
  // keeps it from polling a closed descriptor.
  thread_.join();
  close(listen_);
}

std::string Relay::Sent() const {
  std::lock_guard guard(lock_);
  return sent_;
}

std::string Relay::DropHeader(const std::string& message, std::string_view name) {
  const size_t headersEnd = message.find("\r\n\r\n");
  if (headersEnd == std::string::npos) return message;
  std::string out;
  size_t at = 0;
  // The + 2 takes in the line end of the last header, so the loop stops on the blank line. With
  // "A: 1\r\nB: 2\r\n\r\n", headersEnd is 10 and the loop ends at 12.
  while (at < headersEnd + 2) {
    const size_t end = message.find("\r\n", at) + 2;
    const std::string_view line(message.data() + at, end - at);
    // The colon must follow directly, so a longer header that merely begins with the name is kept.
    if (!(StartsWithNoCase(line, name) && line.size() > name.size() && line[name.size()] == ':')) out += line;
    at = end;
  }
  out.append(message, at, std::string::npos);
  return out;
}

bool Relay::Forward(Downstream& down, int client) {
  std::string& p = down.pending;
  for (;;) {
    if (p.empty()) return true;
    size_t whole = 0;
    bool message = false;
    if (p[0] == '$') {
      if (p.size() < 4) return true;
      // Bytes 2 and 3 hold the payload length, high byte first: 0x05 0x78 is 1400, making 1404
      // with the four-byte prefix.
      whole = 4 + ((static_cast<size_t>(static_cast<unsigned char>(p[2])) << 8) | static_cast<unsigned char>(p[3]));
    } else {
      const size_t headersEnd = p.find("\r\n\r\n");
      if (headersEnd == std::string::npos) {
        // Not RTSP after all (or a header block beyond reason): pass it on as it is.
        if (p.size() <= 65536) return true;
        whole = p.size();
      } else {
        whole = headersEnd + 4 + ContentLength(std::string_view(p).substr(0, headersEnd));
        message = true;
      }
    }
    // An incomplete piece stays in pending until a later read completes it.
    if (p.size() < whole) return true;
    std::string piece = p.substr(0, whole);
    p.erase(0, whole);
    if (message) {
      std::string changed = rewrite_(piece);
      if (changed != piece) ++rewritten_;
      piece = std::move(changed);
    }
    if (!WriteAll(client, piece.data(), piece.size())) return false;
  }
}

void Relay::Run() {
  struct Pair {
    int client;
    int camera;
    Downstream down;
  };
  std::vector<Pair> pairs;
  while (!stop_) {
    std::vector<pollfd> fds{{listen_, POLLIN, 0}};
    for (const Pair& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.camera, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (c >= 0 && connect(s, reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_) == 0) {
        pairs.push_back({c, s, {}});
      } else {
        if (c >= 0) close(c);
        close(s);
      }
      // The new pair has no entries in fds yet; data waiting on older pairs is reported again by
      // the next poll.
      continue;
    }
    for (size_t i = 0; i < pairs.size();) {
      Pair& pair = pairs[i];
      bool closed = false;
      for (int k = 0; k < 2 && !closed; ++k) {
        // Entry 0 is the listener, then client and camera alternate: the camera of pair 1 is at 4.
        if (!(fds[1 + 2 * i + static_cast<size_t>(k)].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[8192];
        const ssize_t n = read(k == 0 ? pair.client : pair.camera, buf, sizeof buf);
        if (n <= 0) {
          closed = true;
          break;
        }
        if (k == 0) {
          {
            std::lock_guard guard(lock_);
            sent_.append(buf, static_cast<size_t>(n));
          }
          if (!WriteAll(pair.camera, buf, static_cast<size_t>(n))) closed = true;
        } else if (!rewrite_) {
          if (!WriteAll(pair.client, buf, static_cast<size_t>(n))) closed = true;
        } else {
          pair.down.pending.append(buf, static_cast<size_t>(n));
          if (!Forward(pair.down, pair.client)) closed = true;
        }
      }
      if (closed) {
        close(pair.client);
        close(pair.camera);
        pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
        break;  // the poll entries no longer line up
      }
      ++i;
    }
  }
  for (const Pair& p : pairs) {
    close(p.client);
    close(p.camera);
  }
}
