/*
 * Deep-copies, frees, compares and edits media-type records whose format block lives in task
 * memory. The free functions work on the plain record, and the class wraps them so that each
 * object owns its own block. CopyMediaType expects a target with nothing to free, so copy
 * assignment and Set call FreeMediaType first. cbFormat and pbFormat describe one block and are
 * changed together.
 */
#include "platform/dshow/MediaType.h"

#include <algorithm>
#include <cstring>
#include <utility>

void FreeMediaType(AM_MEDIA_TYPE& mt) {
  if (mt.cbFormat != 0 || mt.pbFormat) {
    CoTaskMemFree(mt.pbFormat);
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
  }
  if (mt.pUnk) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

void DeleteMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return;
  FreeMediaType(*mt);
  CoTaskMemFree(mt);
}

// The plain assignment makes both records share pointers; the rest gives target its own block and
// its own pUnk reference. A length without a block, or a block without a length, becomes an empty
// format.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source) {
  if (!target || !source) return E_POINTER;
  *target = *source;
  if (source->cbFormat != 0 && source->pbFormat) {
    target->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
    if (!target->pbFormat) {
      target->cbFormat = 0;
      // No reference has been added yet, so keeping the pointer would let a later FreeMediaType
      // release the source's.
      target->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    std::memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
  } else {
    target->cbFormat = 0;
    target->pbFormat = nullptr;
  }
  if (target->pUnk) target->pUnk->AddRef();
  return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source) {
  auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!mt) return nullptr;
  if (FAILED(CopyMediaType(mt, source))) {
    // Only the record is freed: a failed copy leaves nothing owned in it, and with a null source
    // its fields were never written.
    CoTaskMemFree(mt);
    return nullptr;
  }
  return mt;
}

namespace {
void InitMediaType(AM_MEDIA_TYPE& mt) {
  std::memset(&mt, 0, sizeof mt);
  mt.lSampleSize = 1;
  mt.bFixedSizeSamples = TRUE;
}
}  // namespace

CMediaType::CMediaType() : AM_MEDIA_TYPE() { InitMediaType(*this); }

CMediaType::CMediaType(const GUID* type) : CMediaType() { majortype = *type; }

// A failed copy is not reported here: the object then has the source's GUIDs and flags but no
// format. Set returns the result instead.
CMediaType::CMediaType(const AM_MEDIA_TYPE& source) : AM_MEDIA_TYPE() {
  InitMediaType(*this);
  CopyMediaType(this, &source);
}

CMediaType::CMediaType(const CMediaType& source) : CMediaType(static_cast<const AM_MEDIA_TYPE&>(source)) {}

// Takes the pointers over by a shallow copy, then resets the source so that its destructor has
// nothing to free.
CMediaType::CMediaType(CMediaType&& source) noexcept : AM_MEDIA_TYPE(source) { InitMediaType(source); }

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& source) {
  if (&source != this) {
    FreeMediaType(*this);
    CopyMediaType(this, &source);
  }
  return *this;
}

CMediaType& CMediaType::operator=(const CMediaType& source) { return *this = static_cast<const AM_MEDIA_TYPE&>(source); }

CMediaType& CMediaType::operator=(CMediaType&& source) noexcept {
  std::swap(static_cast<AM_MEDIA_TYPE&>(*this), static_cast<AM_MEDIA_TYPE&>(source));
  return *this;
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

bool CMediaType::operator==(const CMediaType& other) const {
  return majortype == other.majortype && subtype == other.subtype && formattype == other.formattype &&
         cbFormat == other.cbFormat && (cbFormat == 0 || std::memcmp(pbFormat, other.pbFormat, cbFormat) == 0);
}

HRESULT CMediaType::Set(const CMediaType& source) {
  if (&source == this) return S_OK;
  FreeMediaType(*this);
  return CopyMediaType(this, &source);
}

void CMediaType::SetSampleSize(ULONG size) {
  if (size == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = size;
  }
}

// The new block is obtained before the old one is freed, so a failure leaves the current format as
// it was.
BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
  auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!block) return nullptr;
  std::memset(block, 0, length);
  CoTaskMemFree(pbFormat);
  pbFormat = block;
  cbFormat = length;
  return block;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
  auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!block) return nullptr;
  std::memset(block, 0, length);
  // Growing from 40 to 60 bytes keeps 40 and leaves 20 zero; shrinking to 16 keeps the first 16.
  if (pbFormat) std::memcpy(block, pbFormat, std::min(length, cbFormat));
  CoTaskMemFree(pbFormat);
  pbFormat = block;
  cbFormat = length;
  return block;
}

bool CMediaType::SetFormat(const BYTE* format, ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return true;
  }
  // This frees the old block, so format must not point into it.
  if (!AllocFormatBuffer(length)) return false;
  std::memcpy(pbFormat, format, length);
  return true;
}

void CMediaType::ResetFormatBuffer() {
  CoTaskMemFree(pbFormat);
  pbFormat = nullptr;
  cbFormat = 0;
}

bool CMediaType::MatchesPartial(const CMediaType* partial) const {
  if (partial->majortype != GUID_NULL && partial->majortype != majortype) return false;
  if (partial->subtype != GUID_NULL && partial->subtype != subtype) return false;
  // A null format type in partial skips the block comparison too, whatever its cbFormat.
  if (partial->formattype != GUID_NULL) {
    if (partial->formattype != formattype || partial->cbFormat != cbFormat) return false;
    if (cbFormat && std::memcmp(pbFormat, partial->pbFormat, cbFormat) != 0) return false;
  }
  return true;
}

bool CMediaType::IsPartiallySpecified() const {
  return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}
