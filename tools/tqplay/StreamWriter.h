#pragma once
// Writes one pin's samples into a file that a standard player opens. One writer per media
// subtype; MakeWriter picks it from the pin's connection type.
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "platform/dshow/MediaType.h"

namespace tqplay {

class IStreamWriter {
 public:
  virtual ~IStreamWriter() = default;
  // Whether the sample holds a frame, and not only decoder configuration.
  virtual bool IsFrame(std::span<const uint8_t> data) const { return !data.empty(); }
  // False when the stream failed.
  virtual bool Write(std::ostream& out, std::span<const uint8_t> data) = 0;
  // After the last sample: for formats whose header needs the length.
  virtual bool Finish(std::ostream& out) { return static_cast<bool>(out.flush()); }
};

struct WriterChoice {
  std::string extension;  // without the dot
  std::string typeName;   // for the summary: "H264", "raw"
  std::unique_ptr<IStreamWriter> writer;
};

// Always gives a writer: a type without its own writer gets the samples as they are (.bin).
WriterChoice MakeWriter(const AM_MEDIA_TYPE& mt);

// Samples written as they arrive.
class RawWriter : public IStreamWriter {
 public:
  bool Write(std::ostream& out, std::span<const uint8_t> data) override;
};

}  // namespace tqplay
