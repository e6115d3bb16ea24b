#pragma once
// The receive loop of one stream (or of all streams of one connection, mode 15), as the session
// drives it. Declared apart from the session's other seams so that the read thread, which sits
// below the session, can implement it.
#include <cstdint>
#include <memory>

#include "platform/com/HResult.h"
#include "session/CommandItem.h"

class ISessionSource;

// Destroying it stops its thread.
class IReadThread {
 public:
  virtual ~IReadThread() = default;
  virtual void AddMediaSource(int32_t mode, ISessionSource& source) = 0;
  // Starts the loop unless it runs; the completion command is posted to the owner when the
  // loop ends (destroyed when the loop already runs).
  virtual HRESULT Start(std::unique_ptr<CommandItem> completion) = 0;
  // The read failure that follows is an orderly exit, not an error.
  virtual HRESULT MarkStopping() = 0;
};
