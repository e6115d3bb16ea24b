#pragma once
// Picks and makes the media source of one stream of the session description.
//
// The payload type and format choose a codec number; the creator registered for that codec
// makes the source. Codec sources register in MediaSrcCodecs.cpp, one line each; hosts and
// tests may replace a creator at run time with SetCreator (ScopedMediaSrcCreator restores it).
#include <cstdint>
#include <functional>
#include <memory>

#include "net/SubSessionDesc.h"
#include "rtp/IMediaSrc.h"
#include "rtp/MediaSrcSettings.h"
#include "rtp/RTPSrc.h"

class ISenderReports;

// Makes a source from the factory's copy of the description (payload type 0 already at 8000 Hz).
using MediaSrcCreator = std::function<std::unique_ptr<RTPSrc>(const SubSessionDesc& desc, ISenderReports* reports)>;

// The creator of a source class constructed as Source(desc, reports).
template <class Source>
std::unique_ptr<RTPSrc> MakeMediaSrc(const SubSessionDesc& desc, ISenderReports* reports) {
  return std::make_unique<Source>(desc, reports);
}

// The codec sources built into the system (MediaSrcCodecs.cpp); empty for a codec without one.
MediaSrcCreator BuiltInMediaSrcCreator(int32_t codec);

class MediaSrcFactory {
 public:
  // Keeps a deep copy of desc; reports (the session's RTCP data) may be null and must outlive
  // the sources. Every source made gets the settings (reorder window, loss policy).
  MediaSrcFactory(const SubSessionDesc& desc, ISenderReports* reports, const MediaSrcSettings& settings = {});
  virtual ~MediaSrcFactory();

  // A new source for the stream, with the description's media range and its payload type in
  // the sender filter; none (with a log line) for a payload no source reads, a clock rate of
  // 0, or a codec without a registered creator.
  std::unique_ptr<RTPSrc> Create();
  const SubSessionDesc& GetDescription() const { return desc_; }

  // The codec the payload type and format select, -1 for none. Payload type 0 sets the clock
  // rate to 8000.
  static int32_t SelectCodec(SubSessionDesc& desc);
  // Whether Create would make a source for the stream (without making one).
  static bool HasSource(const SubSessionDesc& desc);
  // Replaces the creator of a codec (an empty one removes it); returns the previous one.
  static MediaSrcCreator SetCreator(int32_t codec, MediaSrcCreator creator);
  static MediaSrcCreator GetCreator(int32_t codec);

 private:
  SubSessionDesc desc_;
  ISenderReports* reports_;
  MediaSrcSettings settings_;
};

// Replaces a codec's creator for its lifetime.
class ScopedMediaSrcCreator {
 public:
  ScopedMediaSrcCreator(int32_t codec, MediaSrcCreator creator)
      : codec_(codec), previous_(MediaSrcFactory::SetCreator(codec, std::move(creator))) {}
  ~ScopedMediaSrcCreator() { MediaSrcFactory::SetCreator(codec_, std::move(previous_)); }
  ScopedMediaSrcCreator(const ScopedMediaSrcCreator&) = delete;
  ScopedMediaSrcCreator& operator=(const ScopedMediaSrcCreator&) = delete;

 private:
  int32_t codec_;
  MediaSrcCreator previous_;
};
