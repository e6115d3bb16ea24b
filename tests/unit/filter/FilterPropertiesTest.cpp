// The filter's named properties: read and set by name through ITqPropertySet, and what the
// sessions made afterwards get from them.
#include <string>

#include "FilterFakes.h"
#include "filter/RTPSrcStream.h"
#include "filter/TqPropertySet.h"
#include "rtp/RTPSrc.h"

namespace {

using namespace filter_fakes;

using FilterPropertiesTest = FilterTest;

// The expectation here cannot stop the calling test, because a function that returns a value
// cannot use gtest's ASSERT macros. Each caller therefore checks the pointer with ASSERT_TRUE
// before using it.
ComPtr<ITqPropertySet> Properties(CTarqRtpInFilter& filter) {
  ComPtr<ITqPropertySet> properties;
  EXPECT_EQ(filter.QueryInterface(IID_ITqPropertySet, properties.ReleaseAndGetVoidAddress()), S_OK);
  return properties;
}

// A number as the host passes it, and a string.
Variant Number(LONG v) { return Variant(v); }
Variant Text(const wchar_t* text) { return Variant(std::wstring_view(text)); }

// All rows run in order against one filter, so a refused Set is checked against what an earlier
// row left behind. Setting net_timeout to 10 succeeds but stores 1000, and the last row, whose
// text value is refused, still reads 1000. Reordering or removing rows changes what later ones
// must expect.
TEST_F(FilterPropertiesTest, SetAndGetByName) {
  auto filter = MakeFilter();
  ComPtr<ITqPropertySet> p = Properties(*filter);
  ASSERT_TRUE(p);
  struct Case {
    const wchar_t* name;
    // Picks the value that is passed: string when true, number when false. The other one is a
    // placeholder.
    bool text;
    LONG number;
    const wchar_t* string;
    HRESULT result;
    const char* logged;
    LONG gotNumber;  // Get afterwards
    // Null means Get must return a VT_I4 equal to gotNumber; otherwise it must return a BSTR with
    // this text.
    const char* gotText;
  };
  // Numbers out of range are not treated alike: net_timeout is corrected and answers S_OK, while
  // the reorder bounds answer E_INVALIDARG and keep their old value. For rtp_reorder_max, 0 is
  // still valid and -1 is not.
  const Case cases[] = {
      {L"net_timeout", false, 20000, nullptr, S_OK, ":_:[1] - ITqPropertySet::Set - Timeout = 20000", 20000, nullptr},
      {L"net_timeout", false, 10, nullptr, S_OK, "Network timeout 10 ms out of range, using 1000 ms", 1000, nullptr},
      {L"rtp_reorder_min", false, 30, nullptr, S_OK, ":_:[1] - ITqPropertySet::Set - RTP reorder window min = 30 ms", 30,
       nullptr},
      {L"rtp_reorder_max", false, 800, nullptr, S_OK, ":_:[1] - ITqPropertySet::Set - RTP reorder window max = 800 ms",
       800, nullptr},
      {L"rtp_reorder_max", false, 0, nullptr, S_OK, "RTP reorder window max = 0 ms", 0, nullptr},
      {L"rtp_reorder_max", false, -1, nullptr, E_INVALIDARG, ":E:[1] - ITqPropertySet::Set - Invalid value for rtp_reorder_max",
       0, nullptr},
      {L"rtp_reorder_min", false, 10001, nullptr, E_INVALIDARG, "Invalid value for rtp_reorder_min", 30, nullptr},
      {L"loss_policy", true, 0, L"skip_to_key", S_OK, ":_:[1] - ITqPropertySet::Set - Loss policy = skip_to_key", 0,
       "skip_to_key"},
      // Case-sensitive, as every property value.
      {L"loss_policy", true, 0, L"Conceal", E_INVALIDARG, "Invalid value for loss_policy", 0, "skip_to_key"},
      {L"loss_policy", true, 0, L"conceal", S_OK, "Loss policy = conceal", 0, "conceal"},
      // A value of another kind than the property's is refused, not read as if it were one.
      {L"loss_policy", false, 1, nullptr, E_INVALIDARG,
       ":E:[1] - ITqPropertySet::Set - fail set loss policy, not a string, e=Type mismatch.", 0, "conceal"},
      {L"net_timeout", true, 0, L"5000", E_INVALIDARG, ":E:[1] - ITqPropertySet::Set - fail set net timeout", 1000, nullptr},
  };
  for (const Case& c : cases) {
    // The string is null in the number rows, so it may be converted only when c.text is set.
    SCOPED_TRACE(WideToUtf8(c.name) + " " + (c.text ? WideToUtf8(c.string) : std::to_string(c.number)));
    // Without this, a message logged for an earlier row could satisfy the check below.
    log_->Clear();
    Variant value = c.text ? Text(c.string) : Number(c.number);
    EXPECT_EQ(p->Set(c.name, value), c.result);
    EXPECT_TRUE(log_->Has(c.logged));
    VARIANT got;
    ASSERT_EQ(p->Get(c.name, &got), S_OK);
    if (c.gotText) {
      ASSERT_EQ(got.vt, VT_BSTR);
      // By COM convention the caller owns a BSTR returned in a VARIANT, so it is attached to a
      // Bstr rather than just read.
      EXPECT_EQ(Bstr::Attach(got.bstrVal).Utf8(), c.gotText);
    } else {
      ASSERT_EQ(got.vt, VT_I4);
      EXPECT_EQ(got.lVal, c.gotNumber);
    }
  }
}

TEST_F(FilterPropertiesTest, UnknownNamesAndNullArguments) {
  auto filter = MakeFilter();
  ComPtr<ITqPropertySet> p = Properties(*filter);
  ASSERT_TRUE(p);
  Variant value = Number(1);
  // Loss_policy differs from the real name by one capital letter, so this also pins down that
  // names are matched case-sensitively.
  for (const wchar_t* name : {L"no_such_property", L"Loss_policy", L""}) {
    SCOPED_TRACE(WideToUtf8(name));
    log_->Clear();
    EXPECT_EQ(p->Set(name, value), E_INVALIDARG);
    VARIANT got;
    EXPECT_EQ(p->Get(name, &got), E_INVALIDARG);
    EXPECT_TRUE(log_->Has(":E:[1] - ITqPropertySet::Set - property " + WideToUtf8(name) + " not supported"));
    EXPECT_TRUE(log_->Has(":E:[1] - ITqPropertySet::Get - property " + WideToUtf8(name) + " not supported"));
  }
  // Null pointers answer E_POINTER, not the E_INVALIDARG of an unknown name. This call uses a
  // valid name, so the result pointer is the one thing wrong with it.
  EXPECT_EQ(p->Get(L"loss_policy", nullptr), E_POINTER);
  VARIANT got;
  EXPECT_EQ(p->Get(nullptr, &got), E_POINTER);
  EXPECT_EQ(p->Set(nullptr, value), E_POINTER);
  // A name a peer's text could have given is logged cleaned.
  log_->Clear();
  EXPECT_EQ(p->Set(L"evil\nline", value), E_INVALIDARG);
  // The line feed comes out as the four characters \x0a, so the message stays on one log line.
  EXPECT_TRUE(log_->Has("property evil\\x0aline not supported"));
}

// A flag that can only be set: the sessions made afterwards refuse Basic logins.
TEST_F(FilterPropertiesTest, EnforceDigestAuthIsAFlagTheHostCanOnlySet) {
  auto filter = MakeFilter();
  ComPtr<ITqPropertySet> p = Properties(*filter);
  ASSERT_TRUE(p);
  Variant on;
  on.vt = VT_BOOL;
  // VARIANT_TRUE is -1, yet the log must say 1: the value is taken as a truth value, not as a
  // number.
  on.boolVal = VARIANT_TRUE;
  log_->Clear();
  EXPECT_EQ(p->Set(L"enforce_digest_auth", on), S_OK);
  EXPECT_TRUE(log_->Has(":_:[1] - ITqPropertySet::Set - EnforceDigestAuth = 1"));
  EXPECT_TRUE(filter->Settings().enforceDigestAuth);
  // An integer is accepted as well as a VT_BOOL, and 0 clears the flag again. The string further
  // down is refused even though it spells a number.
  Variant off = Number(0);
  EXPECT_EQ(p->Set(L"enforce_digest_auth", off), S_OK);
  EXPECT_TRUE(log_->Has("EnforceDigestAuth = 0"));
  EXPECT_FALSE(filter->Settings().enforceDigestAuth);
  Variant text = Text(L"1");
  EXPECT_EQ(p->Set(L"enforce_digest_auth", text), E_INVALIDARG);
  EXPECT_TRUE(log_->Has(":E:[1] - ITqPropertySet::Set - fail set enforce digest auth"));
  VARIANT got;
  EXPECT_EQ(p->Get(L"enforce_digest_auth", &got), E_INVALIDARG);
  EXPECT_TRUE(log_->Has("property enforce_digest_auth not supported"));
}

// Set before Load, the values reach every media source the sessions make.
TEST_F(FilterPropertiesTest, TheMediaSourcesGetTheReorderWindowAndTheLossPolicy) {
  for (bool set : {false, true}) {
    SCOPED_TRACE(set ? "set" : "defaults");
    auto filter = MakeFilter();
    if (set) {
      ComPtr<ITqPropertySet> p = Properties(*filter);
      ASSERT_TRUE(p);
      Variant policy = Text(L"skip_to_key");
      ASSERT_EQ(p->Set(L"loss_policy", policy), S_OK);
      // Equal bounds leave one possible window. Half of the upper bound would be 45, and the lower
      // bound lifts it to the 90 expected below.
      Variant bound = Number(90);
      ASSERT_EQ(p->Set(L"rtp_reorder_min", bound), S_OK);
      ASSERT_EQ(p->Set(L"rtp_reorder_max", bound), S_OK);
    }
    ASSERT_EQ(Load(*filter, "tqrtsp://cam/s"), S_OK);
    RTPSrcStream* pin = filter->GetFirstPin(kMediaModeVideo);
    ASSERT_NE(pin, nullptr);
    // The cast gives null, and the test stops, if the session made some other kind of source.
    auto* source = dynamic_cast<RTPSrc*>(pin->GetSource());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->GetLossPolicy(), set ? LossPolicy::kSkipToKey : LossPolicy::kConceal);
    // Nothing measured yet: half the upper bound, within the bounds.
    EXPECT_EQ(source->GetBuffer().GetReorderWindowMs(), set ? 90u : 251u);
  }
}

}  // namespace
