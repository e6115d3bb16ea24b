/*
 * Maps a stream's payload type and format to a codec number, and that number to a source through
 * one process-wide table of creators. The table is guarded by its own mutex and filled from
 * BuiltInMediaSrcCreator on the first SetCreator or GetCreator. Create ties the steps together:
 * select the codec, check the clock rate, fetch the creator, run it, then configure the new
 * source.
 */
#include "rtp/MediaSrcFactory.h"

#include <array>
#include <mutex>
#include <utility>

#include "log/Log.h"

namespace {

constexpr char kLabel[] = "MediaSrcFactory::Create";

struct Registry {
  std::mutex lock;
  bool filled = false;
  std::array<MediaSrcCreator, kCodecCount> creators;
};

Registry& TheRegistry() {
  // Constructed on the first call, which C++ makes thread-safe, so it can also be used while other
  // statics are being initialised.
  static Registry registry;
  return registry;
}

// Under the registry's lock.
void FillOnce(Registry& r) {
  // Without this flag a later call would put the built-in creators back over those set with
  // SetCreator.
  if (r.filled) return;
  r.filled = true;
  for (int32_t codec = 0; codec < kCodecCount; ++codec) r.creators[codec] = BuiltInMediaSrcCreator(codec);
}

bool IsDynamic(uint32_t pt) { return pt >= 96 && pt <= 127; }

}  // namespace

MediaSrcFactory::MediaSrcFactory(const SubSessionDesc& desc, ISenderReports* reports,
                                 const MediaSrcSettings& settings)
    : desc_(desc), reports_(reports), settings_(settings) {}

MediaSrcFactory::~MediaSrcFactory() = default;

int32_t MediaSrcFactory::SelectCodec(SubSessionDesc& desc) {
  const uint32_t pt = desc.payloadType;
  const uint32_t format = desc.payloadFormat;
  // Payload types 26 and 0 decide the codec alone; the format matters only in the dynamic range 96
  // to 127.
  if (pt == 26) return kCodecMJPEG;
  if (pt == 0) {
    desc.clockRate = 8000;
    return kCodecG7x;
  }
  if (!IsDynamic(pt)) return -1;
  switch (format) {
    case 32:
    case 24:
      return kCodecG7x;
    case kPayloadFormatAAC:
      return kCodecAAC;
    case kPayloadFormatMPEG4:
      return kCodecMPEG4;
    case kPayloadFormatH264:
      return kCodecH264;
    case kPayloadFormatMetadata:
      return kCodecMetadata;
    case kPayloadFormatMJPEG:
      return kCodecMJPEG;
    default:
      return -1;
  }
}

bool MediaSrcFactory::HasSource(const SubSessionDesc& desc) {
  // SelectCodec may write the clock rate, so it works on a copy. The creator is only looked up,
  // not run.
  SubSessionDesc copy = desc;
  const int32_t codec = SelectCodec(copy);
  return codec >= 0 && copy.clockRate != 0 && static_cast<bool>(GetCreator(codec));
}

MediaSrcCreator MediaSrcFactory::SetCreator(int32_t codec, MediaSrcCreator creator) {
  if (codec < 0 || codec >= kCodecCount) return {};
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  // Filled before the exchange, so that even the first replacement returns the built-in creator as
  // the previous one.
  FillOnce(r);
  return std::exchange(r.creators[codec], std::move(creator));
}

MediaSrcCreator MediaSrcFactory::GetCreator(int32_t codec) {
  if (codec < 0 || codec >= kCodecCount) return {};
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  FillOnce(r);
  // Returns a copy, so Create runs the creator without the lock. A creator may therefore call
  // SetCreator itself, and a replacement meanwhile does not destroy the one running.
  return r.creators[codec];
}

std::unique_ptr<RTPSrc> MediaSrcFactory::Create() {
  // Comes before the clock rate check, because it supplies the 8000 Hz of payload type 0.
  const int32_t codec = SelectCodec(desc_);
  const char* mode = MediaModeName(desc_.mediaMode);
  if (codec < 0) {
    TQLOG_INFO(0, kLabel, "No media source reads payload type %u (format %u) of the %s stream",
               unsigned{desc_.payloadType}, unsigned{desc_.payloadFormat}, mode);
    return nullptr;
  }
  // Every presentation time divides by it.
  if (desc_.clockRate == 0) {
    TQLOG_ERROR(0, kLabel, "RTP clock rate 0 for payload type %u of the %s stream: stream refused",
                unsigned{desc_.payloadType}, mode);
    return nullptr;
  }
  const MediaSrcCreator creator = GetCreator(codec);
  if (!creator) {
    TQLOG_INFO(0, kLabel, "No media source built for codec %d (%s stream)", static_cast<int>(codec), mode);
    return nullptr;
  }
  std::unique_ptr<RTPSrc> source = creator(desc_, reports_);
  if (!source) return nullptr;
  SenderFilter filter;
  filter.payloadType = desc_.payloadType;
  source->SetSenderFilter(filter);
  source->ApplySettings(settings_);
  source->SetMediaRange(desc_.rangeStart, desc_.rangeEnd);
  return source;
}
