/*
 * Supplies the COM contracts that filters, pins and the graph use to talk to each other, taken
 * from the platform headers on Windows and declared here elsewhere. Control runs from
 * IMediaControl on the graph to the IMediaFilter methods of each filter. Data runs from an output
 * pin to the IMemInputPin of the pin it is connected to, in IMediaSample buffers taken from an
 * IMemAllocator that the two pins agreed on. Each interface is tied to its id near the end, and
 * the IID_ constants are read back from that tie.
 */
#pragma once
// The media-graph interfaces the filter, its pins, the graph and the sink implement or call,
// with the platform's interface ids. An interface that the base classes implement has every
// method of the platform's, in its order; one that only the graph stand-in implements offers the
// methods the system calls. On Windows they are the platform's own.
#include "platform/com/Persist.h"
#include "platform/com/Unknown.h"
#include "platform/com/WideString.h"
#include "platform/dshow/Errors.h"
#include "platform/dshow/MediaType.h"

#ifdef _WIN32
#include <strmif.h>
#include <control.h>
#else
// The records and interfaces below point at one another in circles, so these names must exist
// before the first full definition.
struct IBaseFilter;
struct IFilterGraph;
struct IPin;
struct IMediaSample;
struct IMemAllocator;
struct IEnumPins;
struct IEnumMediaTypes;

enum FILTER_STATE : int32_t { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
enum PIN_DIRECTION : int32_t { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

// Both limits count WCHARs including the terminating null, so a name keeps at most 127 characters
// and a longer one has to be cut.
constexpr int MAX_PIN_NAME = 128;
constexpr int MAX_FILTER_NAME = 128;

// The name lies inside the record, so releasing pFilter is the only clean-up. Skipping it leaks
// one filter reference per query.
struct PIN_INFO {
  IBaseFilter* pFilter;  // counted: the caller releases it
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
};

// pGraph is null while the filter is in no graph, so test it before releasing it.
struct FILTER_INFO {
  WCHAR achName[MAX_FILTER_NAME];
  IFilterGraph* pGraph;  // counted when not null
};

// Travels both ways in SetProperties: the request is a wish, and the actual values may be larger.
// Code that asked for 1000-byte buffers may get 1024, and must work from what came back.
struct ALLOCATOR_PROPERTIES {
  LONG cBuffers;
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
};
// Four 32-bit LONGs make 16 bytes. A LONG mapped to a 64-bit native long would give 32 and stop
// the build here.
static_assert(sizeof(ALLOCATOR_PROPERTIES) == 16);

enum QualityMessageType : int32_t { Famine = 0, Flood = 1 };
struct Quality {
  QualityMessageType Type;
  LONG Proportion;
  REFERENCE_TIME Late;
  REFERENCE_TIME TimeStamp;
};
// The two 4-byte fields fill bytes 0 to 7, so the 8-byte times start at 8 and 16 without padding.
static_assert(sizeof(Quality) == 24 && offsetof(Quality, Late) == 8 && offsetof(Quality, TimeStamp) == 16);

// GetBuffer flags.
constexpr DWORD AM_GBF_NOWAIT = 4;

// Seeking capabilities.
enum AM_SEEKING_SEEKING_CAPABILITIES : DWORD {
  // Independent bits, to be combined: absolute, forward and backward seeking together are 0x1 |
  // 0x2 | 0x4 = 0x7.
  AM_SEEKING_CanSeekAbsolute = 0x1,
  AM_SEEKING_CanSeekForwards = 0x2,
  AM_SEEKING_CanSeekBackwards = 0x4,
  AM_SEEKING_CanGetCurrentPos = 0x8,
  AM_SEEKING_CanGetStopPos = 0x10,
  AM_SEEKING_CanGetDuration = 0x20,
  AM_SEEKING_CanPlayBackwards = 0x40,
};
// Positioning flags of SetPositions.
enum AM_SEEKING_SEEKING_FLAGS : DWORD {
  // The low two bits are one number from 0 to 3, not two flags. Mask before comparing: incremental
  // (0x3) also has the absolute bit set, so testing flags & 0x1 alone would mistake it for
  // absolute.
  AM_SEEKING_NoPositioning = 0x0,
  AM_SEEKING_AbsolutePositioning = 0x1,
  AM_SEEKING_RelativePositioning = 0x2,
  AM_SEEKING_IncrementalPositioning = 0x3,
  AM_SEEKING_PositioningBitsMask = 0x3,
  // Modifiers sit above the mask and are added to a mode. An absolute seek to a key frame is 0x1 |
  // 0x4 = 0x5, and 0x5 & 0x3 gives back 0x1.
  AM_SEEKING_SeekToKeyFrame = 0x4,
  AM_SEEKING_ReturnTime = 0x8,
};

enum AM_PUSHSOURCE_FLAGS : ULONG {
  AM_PUSHSOURCECAPS_INTERNAL_RM = 0x1,
  AM_PUSHSOURCECAPS_NOT_LIVE = 0x2,
  AM_PUSHSOURCECAPS_PRIVATE_CLOCK = 0x4,
};

enum AM_FILTER_MISC_FLAGS : ULONG { AM_FILTER_MISC_FLAGS_IS_RENDERER = 0x1, AM_FILTER_MISC_FLAGS_IS_SOURCE = 0x2 };

struct IReferenceClock : IUnknown {
  // The clock's time in 100-ns units.
  STDMETHOD(GetTime)(REFERENCE_TIME* time) = 0;

 protected:
  // Protected, so that nobody deletes an object through an interface pointer; its life ends
  // through Release. It is not declared virtual because that would add entries to the method
  // table, whose order is the binary contract. The same holds for the interfaces below.
  ~IReferenceClock() = default;
};

struct IMediaFilter : IPersist {
  STDMETHOD(Stop)() = 0;
  STDMETHOD(Pause)() = 0;
  // `start` is the clock time at which stream time is zero, so a sample stamped 400000 in a run
  // started at 5000000 is due at 5400000. The graph sets it kRunLatency (100000 units, 10 ms)
  // ahead to give filters time to start.
  STDMETHOD(Run)(REFERENCE_TIME start) = 0;
  // A pending state change is reported by a success code other than S_OK, so SUCCEEDED alone does
  // not prove that the state has been reached.
  STDMETHOD(GetState)(DWORD timeoutMs, FILTER_STATE* state) = 0;
  STDMETHOD(SetSyncSource)(IReferenceClock* clock) = 0;
  // Hands out a counted reference, or null when the filter runs without a clock.
  STDMETHOD(GetSyncSource)(IReferenceClock** clock) = 0;

 protected:
  ~IMediaFilter() = default;
};

struct IBaseFilter : IMediaFilter {
  STDMETHOD(EnumPins)(IEnumPins** pins) = 0;
  STDMETHOD(FindPin)(LPCWSTR id, IPin** pin) = 0;
  STDMETHOD(QueryFilterInfo)(FILTER_INFO* info) = 0;
  // A null graph tells the filter that it has left. The filter keeps the graph pointer uncounted:
  // the graph holds counted references to its filters, and counting back would form a cycle that
  // keeps both alive.
  STDMETHOD(JoinFilterGraph)(IFilterGraph* graph, LPCWSTR name) = 0;
  STDMETHOD(QueryVendorInfo)(LPWSTR* info) = 0;

 protected:
  ~IBaseFilter() = default;
};

struct IPin : IUnknown {
  // Called on the output pin, which then offers the type to the other pin through
  // ReceiveConnection.
  STDMETHOD(Connect)(IPin* receivePin, const AM_MEDIA_TYPE* mt) = 0;
  STDMETHOD(ReceiveConnection)(IPin* connector, const AM_MEDIA_TYPE* mt) = 0;
  // Breaks this side only, so the peer needs its own call, or it still believes it is connected.
  STDMETHOD(Disconnect)() = 0;
  STDMETHOD(ConnectedTo)(IPin** pin) = 0;
  // Fills a record that the caller owns, so clean up with FreeMediaType; DeleteMediaType would
  // also free the record itself.
  STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE* mt) = 0;
  STDMETHOD(QueryPinInfo)(PIN_INFO* info) = 0;
  STDMETHOD(QueryDirection)(PIN_DIRECTION* dir) = 0;
  // The id is in task memory, which the caller frees. FindPin on the same filter turns it back
  // into the pin.
  STDMETHOD(QueryId)(LPWSTR* id) = 0;
  // A refusal may be S_FALSE, which passes SUCCEEDED, so compare with S_OK.
  STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE* mt) = 0;
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes** types) = 0;
  STDMETHOD(QueryInternalConnections)(IPin** pins, ULONG* count) = 0;
  STDMETHOD(EndOfStream)() = 0;
  // Makes the pin reject data and frees a blocked streaming thread. It stays that way until
  // EndFlush, so the two calls must be paired.
  STDMETHOD(BeginFlush)() = 0;
  STDMETHOD(EndFlush)() = 0;
  STDMETHOD(NewSegment)(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) = 0;

 protected:
  ~IPin() = default;
};

struct IEnumPins : IUnknown {
  // Returns S_FALSE when fewer pins than asked for were left, so loop while the result is S_OK.
  // Each pin handed out is counted.
  STDMETHOD(Next)(ULONG count, IPin** pins, ULONG* fetched) = 0;
  STDMETHOD(Skip)(ULONG count) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumPins** copy) = 0;

 protected:
  ~IEnumPins() = default;
};

// Hands out types made with CreateMediaType; the caller frees them with DeleteMediaType.
struct IEnumMediaTypes : IUnknown {
  STDMETHOD(Next)(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) = 0;
  STDMETHOD(Skip)(ULONG count) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumMediaTypes** copy) = 0;

 protected:
  ~IEnumMediaTypes() = default;
};

struct IMediaSample : IUnknown {
  // The memory belongs to the sample, so the pointer is good only while a reference to the sample
  // is held.
  STDMETHOD(GetPointer)(BYTE** buffer) = 0;
  STDMETHOD_(LONG, GetSize)() = 0;
  STDMETHOD(GetTime)(REFERENCE_TIME* start, REFERENCE_TIME* stop) = 0;
  STDMETHOD(SetTime)(REFERENCE_TIME* start, REFERENCE_TIME* stop) = 0;
  // Yes is S_OK and no is S_FALSE, both success codes. IsPreroll and IsDiscontinuity answer the
  // same way.
  STDMETHOD(IsSyncPoint)() = 0;
  STDMETHOD(SetSyncPoint)(BOOL on) = 0;
  STDMETHOD(IsPreroll)() = 0;
  STDMETHOD(SetPreroll)(BOOL on) = 0;
  // The bytes in use, as opposed to GetSize, which is the capacity of the buffer.
  STDMETHOD_(LONG, GetActualDataLength)() = 0;
  STDMETHOD(SetActualDataLength)(LONG length) = 0;
  // A type change carried by the sample; the caller frees it with DeleteMediaType.
  STDMETHOD(GetMediaType)(AM_MEDIA_TYPE** type) = 0;
  STDMETHOD(SetMediaType)(AM_MEDIA_TYPE* type) = 0;
  STDMETHOD(IsDiscontinuity)() = 0;
  STDMETHOD(SetDiscontinuity)(BOOL on) = 0;
  STDMETHOD(GetMediaTime)(LONGLONG* start, LONGLONG* end) = 0;
  STDMETHOD(SetMediaTime)(LONGLONG* start, LONGLONG* end) = 0;

 protected:
  ~IMediaSample() = default;
};

struct IMemAllocator : IUnknown {
  STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) = 0;
  STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES* props) = 0;
  // Comes after SetProperties and before GetBuffer, which fails while the allocator is not
  // committed. Decommit also wakes a thread waiting in GetBuffer.
  STDMETHOD(Commit)() = 0;
  STDMETHOD(Decommit)() = 0;
  STDMETHOD(GetBuffer)(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags) = 0;
  // Called by a sample when its last reference goes; users of a sample just release it.
  STDMETHOD(ReleaseBuffer)(IMediaSample* sample) = 0;

 protected:
  ~IMemAllocator() = default;
};

struct IMemInputPin : IUnknown {
  STDMETHOD(GetAllocator)(IMemAllocator** allocator) = 0;
  // Tells the input pin which allocator was chosen, which need not be the one its GetAllocator
  // offered.
  STDMETHOD(NotifyAllocator)(IMemAllocator* allocator, BOOL readOnly) = 0;
  STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES* props) = 0;
  // S_FALSE asks the sender to stop, so a sender must not treat every success code as leave to go
  // on. A pin that keeps the sample after returning needs its own reference.
  STDMETHOD(Receive)(IMediaSample* sample) = 0;
  STDMETHOD(ReceiveMultiple)(IMediaSample** samples, LONG count, LONG* processed) = 0;
  STDMETHOD(ReceiveCanBlock)() = 0;

 protected:
  ~IMemInputPin() = default;
};

struct IQualityControl : IUnknown {
  STDMETHOD(Notify)(IBaseFilter* sender, Quality q) = 0;
  STDMETHOD(SetSink)(IQualityControl* sink) = 0;

 protected:
  ~IQualityControl() = default;
};

struct IMediaSeeking : IUnknown {
  STDMETHOD(GetCapabilities)(DWORD* caps) = 0;
  STDMETHOD(CheckCapabilities)(DWORD* caps) = 0;
  STDMETHOD(IsFormatSupported)(const GUID* format) = 0;
  STDMETHOD(QueryPreferredFormat)(GUID* format) = 0;
  STDMETHOD(GetTimeFormat)(GUID* format) = 0;
  STDMETHOD(IsUsingTimeFormat)(const GUID* format) = 0;
  STDMETHOD(SetTimeFormat)(const GUID* format) = 0;
  STDMETHOD(GetDuration)(LONGLONG* duration) = 0;
  STDMETHOD(GetStopPosition)(LONGLONG* stop) = 0;
  STDMETHOD(GetCurrentPosition)(LONGLONG* current) = 0;
  STDMETHOD(ConvertTimeFormat)(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                               const GUID* sourceFormat) = 0;
  // Each position has its own flags, so one can move while the other stays with
  // AM_SEEKING_NoPositioning. The pointers are not const because AM_SEEKING_ReturnTime has the
  // resulting times written back.
  STDMETHOD(SetPositions)(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) = 0;
  STDMETHOD(GetPositions)(LONGLONG* current, LONGLONG* stop) = 0;
  STDMETHOD(GetAvailable)(LONGLONG* earliest, LONGLONG* latest) = 0;
  STDMETHOD(SetRate)(double rate) = 0;
  STDMETHOD(GetRate)(double* rate) = 0;
  STDMETHOD(GetPreroll)(LONGLONG* preroll) = 0;

 protected:
  ~IMediaSeeking() = default;
};

struct IAMLatency : IUnknown {
  STDMETHOD(GetLatency)(REFERENCE_TIME* latency) = 0;

 protected:
  ~IAMLatency() = default;
};

// Inheriting puts GetLatency in the same table, but QueryInterface must still answer for
// IID_IAMLatency separately.
struct IAMPushSource : IAMLatency {
  STDMETHOD(GetPushSourceFlags)(ULONG* flags) = 0;
  STDMETHOD(SetPushSourceFlags)(ULONG flags) = 0;
  STDMETHOD(SetStreamOffset)(REFERENCE_TIME offset) = 0;
  STDMETHOD(GetStreamOffset)(REFERENCE_TIME* offset) = 0;
  STDMETHOD(GetMaxStreamOffset)(REFERENCE_TIME* offset) = 0;
  STDMETHOD(SetMaxStreamOffset)(REFERENCE_TIME offset) = 0;

 protected:
  ~IAMPushSource() = default;
};

struct IFileSourceFilter : IUnknown {
  STDMETHOD(Load)(LPCOLESTR fileName, const AM_MEDIA_TYPE* mt) = 0;
  // The name comes back in task memory for the caller to free.
  STDMETHOD(GetCurFile)(LPOLESTR* fileName, AM_MEDIA_TYPE* mt) = 0;

 protected:
  ~IFileSourceFilter() = default;
};

struct IAMOpenProgress : IUnknown {
  STDMETHOD(QueryProgress)(LONGLONG* total, LONGLONG* available) = 0;
  STDMETHOD(AbortOperation)() = 0;

 protected:
  ~IAMOpenProgress() = default;
};

struct IAMFilterMiscFlags : IUnknown {
  // Returns the AM_FILTER_MISC_FLAGS bits directly, so the result must not be tested as an
  // HRESULT.
  STDMETHOD_(ULONG, GetMiscFlags)() = 0;

 protected:
  ~IAMFilterMiscFlags() = default;
};

struct IFilterGraph : IUnknown {
  // A name already in the graph gets a number appended and VFW_S_DUPLICATE_NAME.
  STDMETHOD(AddFilter)(IBaseFilter* filter, LPCWSTR name) = 0;
  STDMETHOD(RemoveFilter)(IBaseFilter* filter) = 0;
  STDMETHOD(FindFilterByName)(LPCWSTR name, IBaseFilter** filter) = 0;
  STDMETHOD(ConnectDirect)(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) = 0;
  STDMETHOD(Disconnect)(IPin* pin) = 0;
  STDMETHOD(SetDefaultSyncSource)() = 0;

 protected:
  ~IFilterGraph() = default;
};

struct IGraphBuilder : IFilterGraph {
  STDMETHOD(Connect)(IPin* out, IPin* in) = 0;

 protected:
  ~IGraphBuilder() = default;
};

using OAFilterState = LONG;

// The host's view of the graph's state (an automation interface on the platform).
struct IMediaControl : IUnknown {
  // Takes no start time, unlike IMediaFilter::Run; the graph works one out and gives it to its
  // filters.
  STDMETHOD(Run)() = 0;
  STDMETHOD(Pause)() = 0;
  STDMETHOD(Stop)() = 0;
  STDMETHOD(GetState)(LONG timeoutMs, OAFilterState* state) = 0;

 protected:
  ~IMediaControl() = default;
};

// These ids are how components recognise an interface. One wrong digit still compiles, but
// QueryInterface then no longer finds the interface.
TQ_DECLARE_IID(IReferenceClock, "56A86897-0AD4-11CE-B03A-0020AF0BA770");
TQ_DECLARE_IID(IMediaFilter, "56A86899-0AD4-11CE-B03A-0020AF0BA770");
TQ_DECLARE_IID(IBaseFilter, "56A86895-0AD4-11CE-B03A-0020AF0BA770");
TQ_DECLARE_IID(IPin, "56A86891-0AD4-11CE-B03A-0020AF0BA770");
TQ_DECLARE_IID(IEnumPins, "56A86892-0AD4-11CE-B03A-0020AF0BA770");
TQ_DECLARE_IID(IEnumMediaTypes, "89C31040-846B-11CE-97D3-00AA0055595A");
TQ_DECLARE_IID(IMediaSample, "56A8689A-0AD4-11CE-B03A-0020AF0BA770");
TQ_DECLARE_IID(IMemAllocator, "56A8689C-0AD4-11CE-B03A-0020AF0BA770");
TQ_DECLARE_IID(IMemInputPin, "56A8689D-0AD4-11CE-B03A-0020AF0BA770");
TQ_DECLARE_IID(IQualityControl, "56A868A5-0AD4-11CE-B03A-0020AF0BA770");
TQ_DECLARE_IID(IMediaSeeking, "36B73880-C2C8-11CF-8B46-00805F6CEF60");
TQ_DECLARE_IID(IAMLatency, "62EA93BA-EC62-11D2-B770-00C04FB6BD3D");
TQ_DECLARE_IID(IAMPushSource, "F185FE76-E64E-11D2-B76E-00C04FB6BD3D");
TQ_DECLARE_IID(IFileSourceFilter, "56A868A6-0AD4-11CE-B03A-0020AF0BA770");
TQ_DECLARE_IID(IAMOpenProgress, "8E1C39A1-DE53-11CF-AA63-0080C744528D");
TQ_DECLARE_IID(IAMFilterMiscFlags, "2DD74950-A890-11D1-ABE8-00A0C905F375");
TQ_DECLARE_IID(IFilterGraph, "56A8689F-0AD4-11CE-B03A-0020AF0BA770");
TQ_DECLARE_IID(IGraphBuilder, "56A868A9-0AD4-11CE-B03A-0020AF0BA770");
TQ_DECLARE_IID(IMediaControl, "56A868B1-0AD4-11CE-B03A-0020AF0BA770");

// Read from the declarations above instead of being typed again, so the two forms cannot differ. A
// new interface needs a line in both lists.
constexpr IID IID_IReferenceClock = IidOf<IReferenceClock>::value;
constexpr IID IID_IMediaFilter = IidOf<IMediaFilter>::value;
constexpr IID IID_IBaseFilter = IidOf<IBaseFilter>::value;
constexpr IID IID_IPin = IidOf<IPin>::value;
constexpr IID IID_IEnumPins = IidOf<IEnumPins>::value;
constexpr IID IID_IEnumMediaTypes = IidOf<IEnumMediaTypes>::value;
constexpr IID IID_IMediaSample = IidOf<IMediaSample>::value;
constexpr IID IID_IMemAllocator = IidOf<IMemAllocator>::value;
constexpr IID IID_IMemInputPin = IidOf<IMemInputPin>::value;
constexpr IID IID_IQualityControl = IidOf<IQualityControl>::value;
constexpr IID IID_IMediaSeeking = IidOf<IMediaSeeking>::value;
constexpr IID IID_IAMLatency = IidOf<IAMLatency>::value;
constexpr IID IID_IAMPushSource = IidOf<IAMPushSource>::value;
constexpr IID IID_IFileSourceFilter = IidOf<IFileSourceFilter>::value;
constexpr IID IID_IAMOpenProgress = IidOf<IAMOpenProgress>::value;
constexpr IID IID_IAMFilterMiscFlags = IidOf<IAMFilterMiscFlags>::value;
constexpr IID IID_IFilterGraph = IidOf<IFilterGraph>::value;
constexpr IID IID_IGraphBuilder = IidOf<IGraphBuilder>::value;
constexpr IID IID_IMediaControl = IidOf<IMediaControl>::value;
#endif  // _WIN32

// A copy of `text` in task memory (pin ids, file names); E_POINTER or E_OUTOFMEMORY on failure.
HRESULT AMGetWideString(LPCWSTR text, LPWSTR* out);
