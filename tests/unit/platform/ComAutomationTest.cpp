/*
 * Pins down how the automation types handle text and memory: strings cross between UTF-8 and wide
 * form with their lengths intact, and copying a variant must leave the copy with its own string or
 * array. Interfaces are the exception, since there a copy shares the object and holds one more
 * reference. The array tests follow one buffer from a descriptor on the stack into a heap copy,
 * through a lock, to its release.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/com/Automation.h"
#include "platform/com/CUnknown.h"

TEST(ComWideString, Utf8RoundTripsAndReplacesMalformedInput) {
  const struct {
    std::string utf8;
    std::wstring wide;
  } cases[] = {
      {"", L""},
      {"rtsp://cam/stream", L"rtsp://cam/stream"},
      {"caf\xC3\xA9", L"caf\u00E9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", L"\u65E5\u672C"},
      {"\xF0\x9F\x8E\xA5", L"\U0001F3A5"},  // one wide character, not a surrogate pair
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  // The last case gives the length 3 on both sides, because a string built from the bare literal
  // would stop at "a".
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.utf8;
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << c.utf8;
  }
  // Replacement characters are not counted per byte: the two-byte overlong form becomes two of
  // them, but the three-byte surrogate and the four-byte value past the range become one each.
  const struct {
    std::string bad;
    std::wstring wide;
  } malformed[] = {
      {"\xFF", L"\uFFFD"},
      {"a\xC3", L"a\uFFFD"},           // cut short at the end
      {"\xC3(", L"\uFFFD("},           // a lead byte without its continuation keeps the next char
      {"\xC0\xAF", L"\uFFFD\uFFFD"},   // overlong
      {"\xED\xA0\x80", L"\uFFFD"},     // a surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD"}, // past U+10FFFF
  };
  for (const auto& m : malformed) EXPECT_EQ(Utf8ToWide(m.bad), m.wide);
  EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

TEST(ComBstr, KeepsLengthAndEmbeddedNuls) {
  BSTR s = SysAllocStringLen(L"ab\0cd", 5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 5u);
  EXPECT_EQ(SysStringByteLen(s), 5 * sizeof(OLECHAR));
  // Index 5 is one past the counted characters, so this is the terminator and not the embedded NUL
  // at index 2. Neither length above includes it.
  EXPECT_EQ(s[5], L'\0');
  // wmemcmp takes a count; a comparison that stops at NUL would never look at "cd".
  EXPECT_EQ(std::wmemcmp(s, L"ab\0cd", 5), 0);
  SysFreeString(s);

  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);

  // With no source text the length alone decides the size.
  BSTR zeros = SysAllocStringLen(nullptr, 3);
  EXPECT_EQ(SysStringLen(zeros), 3u);
  EXPECT_EQ(zeros[0], 0);
  SysFreeString(zeros);

  // The literal is split because \xBC would otherwise take the following "c" as another hex digit.
  // The text is seven bytes in UTF-8 but six wide characters.
  const Bstr owned = Bstr::FromUtf8("Br\xC3\xBC" "cke");
  EXPECT_EQ(owned.Length(), 6u);
  EXPECT_EQ(owned.Utf8(), "Br\xC3\xBC" "cke");
  Bstr empty;
  EXPECT_EQ(empty.Wide(), L"");
  *empty.ReleaseAndGetAddressOf() = SysAllocString(L"out");
  // The string was stored through the wrapper's address, so the wrapper owns it and the test does
  // not free it.
  EXPECT_EQ(empty.Wide(), L"out");
}

namespace {
// Counts its references and notes when it goes.
struct Probe final : CUnknown {
  explicit Probe(bool* gone) : CUnknown(nullptr), gone_(gone) {}
  ~Probe() override { *gone_ = true; }
  // Not owned. The flag must outlive the probe, whose destructor writes through it.
  bool* gone_;
};
}  // namespace

TEST(ComVariant, CopiesDeeplyAndClearsEveryType) {
  bool gone = false;
  auto* probe = new Probe(&gone);
  IUnknown* unknown = nullptr;
  // This is the reference that sources[7] takes over below; the raw probe pointer is not released
  // separately.
  ASSERT_EQ(probe->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);

  std::vector<Variant> sources(8);
  sources[0].vt = VT_I4, sources[0].lVal = -7;
  sources[1].vt = VT_UI4, sources[1].ulVal = 0xFFFFFFFFu;
  sources[2].vt = VT_BOOL, sources[2].boolVal = VARIANT_TRUE;
  sources[3].vt = VT_R8, sources[3].dblVal = 0.5;
  sources[4].vt = VT_I8, sources[4].llVal = -(1LL << 40);
  sources[5].vt = VT_BSTR, sources[5].bstrVal = SysAllocString(L"ntp");
  sources[6].vt = VT_BSTR, sources[6].bstrVal = nullptr;  // the empty string
  sources[7].vt = VT_UNKNOWN, sources[7].punkVal = unknown;  // takes the reference
  // Picks the union member by the type of a alone, so the loop compares the types separately. A
  // type without a case here yields false, so a new source needs its own case.
  auto sameValue = [](const VARIANT& a, const VARIANT& b) {
    switch (a.vt) {
      case VT_I4: return a.lVal == b.lVal;
      case VT_UI4: return a.ulVal == b.ulVal;
      case VT_BOOL: return a.boolVal == b.boolVal;
      case VT_R8: return a.dblVal == b.dblVal;
      case VT_I8: return a.llVal == b.llVal;
      case VT_UNKNOWN: return a.punkVal == b.punkVal;
      case VT_BSTR:  // a string of its own with the same text
        // A null string matches only another null, so the copy may not turn it into an allocated
        // empty one.
        if (!a.bstrVal || !b.bstrVal) return a.bstrVal == b.bstrVal;
        return a.bstrVal != b.bstrVal && SysStringLen(a.bstrVal) == SysStringLen(b.bstrVal) &&
               std::wmemcmp(a.bstrVal, b.bstrVal, SysStringLen(a.bstrVal)) == 0;
      default: return false;
    }
  };
  for (const Variant& src : sources) {
    // Declared inside the loop so that each copy is destroyed, and its reference dropped, before
    // gone is checked.
    Variant copy;
    ASSERT_EQ(VariantCopy(&copy, &src), S_OK);
    EXPECT_EQ(copy.vt, src.vt);
    EXPECT_TRUE(sameValue(copy, src)) << "type " << src.vt;
  }
  EXPECT_FALSE(gone);  // every copy released its reference; the source still holds one
  // Destroying the variants drops the last reference to the probe, which sets the flag.
  sources.clear();
  EXPECT_TRUE(gone);

  Variant text(L"x"), odd;
  odd.vt = 0x0FFF;  // no such type
  EXPECT_EQ(VariantCopy(&text, &odd), DISP_E_BADVARTYPE);
  EXPECT_EQ(text.vt, VT_BSTR);  // left as it was
  // Puts back a valid type before the destructor of odd runs.
  odd.vt = VT_EMPTY;
}

TEST(ComSafeArray, ByteArrayOnTheStackIsCopiedToTheHeapAndFreedOnce) {
  // The recorder's convention: a descriptor over the caller's bytes, copied before the call.
  BYTE bytes[] = {1, 2, 3, 4, 5};
  SAFEARRAY stack{};
  stack.cDims = 1;
  stack.fFeatures = FADF_AUTO | FADF_FIXEDSIZE;
  stack.cbElements = 1;
  stack.pvData = bytes;
  // A bound is an element count and a lower bound, so {5, 0} gives the indexes 0 to 4 checked
  // below.
  stack.rgsabound[0] = {sizeof bytes, 0};
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_ARRAY | VT_UI1;
  arg.parray = &stack;

  Variant copy;
  ASSERT_EQ(VariantCopy(&copy, &arg), S_OK);
  ASSERT_NE(copy.parray, &stack);
  // FADF_AUTO described the stack descriptor and must not carry over to the heap copy.
  EXPECT_EQ(copy.parray->fFeatures, FADF_FIXEDSIZE);
  EXPECT_EQ(SafeArrayGetDim(copy.parray), 1u);
  EXPECT_EQ(SafeArrayGetElemsize(copy.parray), 1u);
  LONG lo = -1, hi = -1;
  EXPECT_EQ(SafeArrayGetLBound(copy.parray, 1, &lo), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(copy.parray, 1, &hi), S_OK);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 4);
  // Dimensions are numbered from 1, so 2 is already past the only one.
  EXPECT_EQ(SafeArrayGetLBound(copy.parray, 2, &lo), DISP_E_BADINDEX);

  void* data = nullptr;
  // Access locks the array until SafeArrayUnaccessData, and the refused clear below depends on
  // that lock.
  ASSERT_EQ(SafeArrayAccessData(copy.parray, &data), S_OK);
  EXPECT_EQ(std::memcmp(data, bytes, sizeof bytes), 0);
  EXPECT_NE(data, static_cast<void*>(bytes));
  EXPECT_EQ(VariantClear(&copy), DISP_E_ARRAYISLOCKED);  // still accessed: kept
  EXPECT_EQ(copy.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(SafeArrayUnaccessData(copy.parray), S_OK);
  EXPECT_EQ(VariantClear(&copy), S_OK);
  EXPECT_EQ(copy.vt, VT_EMPTY);

  // Clearing the caller's variant leaves its stack descriptor and bytes alone.
  EXPECT_EQ(VariantClear(&arg), S_OK);
  EXPECT_EQ(bytes[4], 5);
}

TEST(ComSafeArray, CreatesOnlyOneDimensionalPlainArrays) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, 0);
  ASSERT_NE(sa, nullptr);
  SAFEARRAY* copy = nullptr;
  EXPECT_EQ(SafeArrayCopy(sa, &copy), S_OK);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
  EXPECT_EQ(SafeArrayDestroy(sa), S_OK);

  // Both refusals show as a null pointer; these functions return no error code.
  SAFEARRAYBOUND two[2] = {{2, 0}, {2, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_UI1, 2, two), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_BSTR, 0, 1), nullptr);

  // Three elements starting at 1 end at 1 + 3 - 1 = 3.
  SAFEARRAY* ints = SafeArrayCreateVector(VT_I4, 1, 3);
  ASSERT_NE(ints, nullptr);
  LONG hi = 0;
  SafeArrayGetUBound(ints, 1, &hi);
  EXPECT_EQ(hi, 3);
  EXPECT_EQ(SafeArrayGetElemsize(ints), 4u);
  EXPECT_EQ(SafeArrayDestroy(ints), S_OK);
}
