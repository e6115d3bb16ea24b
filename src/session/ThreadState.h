#pragma once
#include <cstdint>

// Life cycle shared by MainThread and WorkerThread.
enum class ThreadState : int32_t {
  Created = 0,
  Starting = 1,
  Running = 2,
  Paused = 3,
  Stopping = 4,
  Stopped = 5,
};
