#pragma once
// stderr shared by the status line and whole lines from any thread. On a terminal the status
// line is redrawn in place and a whole line first clears it, then the status comes back below.
#include <mutex>
#include <string>
#include <string_view>

namespace tqplay {

class Console {
 public:
  Console(int fd, bool redrawInPlace);

  void Line(std::string_view text);
  // In place on a terminal; elsewhere a line of its own (the caller keeps the pace).
  void Status(std::string_view text);
  // Leaves the status line behind, so that what follows starts on a line of its own.
  void EndStatus();

  bool RedrawsInPlace() const { return inPlace_; }

 private:
  void Write(std::string_view text);

  std::mutex lock_;
  const int fd_;
  const bool inPlace_;
  std::string status_;  // shown now (in place only)
};

}  // namespace tqplay
