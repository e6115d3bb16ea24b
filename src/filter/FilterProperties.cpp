#include "filter/FilterProperties.h"

#include <string>

#include "log/Log.h"

namespace {

constexpr char kGetLabel[] = "ITqPropertySet::Get";
constexpr char kSetLabel[] = "ITqPropertySet::Set";

// kSecret: text that never passes through a plain string (a password).
enum class Kind { kNumber, kFlag, kText, kSecret };

struct Value {
  int32_t number = 0;
  std::string text;
  credui::Secret secret;
};

// One property. get is null for a name that can only be set, set null for one that can only be
// read. set returns false for a value the property does not take (nothing is stored); on
// success it logs the value stored.
struct Property {
  const char* name;
  Kind kind;
  void (*get)(const FilterSettings&, Value&);
  bool (*set)(FilterSettings&, const Value&, int32_t logContext);
  // Logged when the VARIANT holds another kind of value (for a string, with ", e=" and why).
  const char* failure;
};

bool ReorderBound(const Value& v, uint32_t& out) {
  if (v.number < 0 || static_cast<uint32_t>(v.number) > ReorderWindow::kLimitMs) return false;
  out = static_cast<uint32_t>(v.number);
  return true;
}

const Property kProperties[] = {
    {"net_timeout", Kind::kNumber,
     [](const FilterSettings& s, Value& v) { v.number = static_cast<int32_t>(s.networkTimeoutMs); },
     [](FilterSettings& s, const Value& v, int32_t log) {
       // As from the registry: a time-out outside the bounds is a busy loop or a wait without end.
       const uint32_t given = v.number < 0 ? 0 : static_cast<uint32_t>(v.number);
       s.networkTimeoutMs = ClampNetworkTimeout(given);
       if (s.networkTimeoutMs != given) {
         TQLOG_ERROR(log, kSetLabel, "Network timeout %d ms out of range, using %u ms", static_cast<int>(v.number),
                     static_cast<unsigned>(s.networkTimeoutMs));
       }
       TQLOG_INFO(log, kSetLabel, "Timeout = %d", static_cast<int>(s.networkTimeoutMs));
       return true;
     },
     "fail set net timeout"},
    {"rtp_reorder_min", Kind::kNumber,
     [](const FilterSettings& s, Value& v) { v.number = static_cast<int32_t>(s.media.reorderMinMs); },
     [](FilterSettings& s, const Value& v, int32_t log) {
       if (!ReorderBound(v, s.media.reorderMinMs)) return false;
       TQLOG_INFO(log, kSetLabel, "RTP reorder window min = %d ms", static_cast<int>(v.number));
       return true;
     },
     "fail set rtp reorder min"},
    {"rtp_reorder_max", Kind::kNumber,
     [](const FilterSettings& s, Value& v) { v.number = static_cast<int32_t>(s.media.reorderMaxMs); },
     [](FilterSettings& s, const Value& v, int32_t log) {
       if (!ReorderBound(v, s.media.reorderMaxMs)) return false;
       TQLOG_INFO(log, kSetLabel, "RTP reorder window max = %d ms", static_cast<int>(v.number));
       return true;
     },
     "fail set rtp reorder max"},
    {"loss_policy", Kind::kText,
     [](const FilterSettings& s, Value& v) { v.text = LossPolicyName(s.media.lossPolicy); },
     [](FilterSettings& s, const Value& v, int32_t log) {
       const std::optional<LossPolicy> policy = LossPolicyFromName(v.text);
       if (!policy) return false;
       s.media.lossPolicy = *policy;
       TQLOG_INFO(log, kSetLabel, "Loss policy = %s", LossPolicyName(*policy));
       return true;
     },
     "fail set loss policy, not a string"},
    // Set only: a host may forbid Basic logins, which carry the password readable.
    {"enforce_digest_auth", Kind::kFlag, nullptr,
     [](FilterSettings& s, const Value& v, int32_t log) {
       s.enforceDigestAuth = v.number != 0;
       TQLOG_INFO(log, kSetLabel, "EnforceDigestAuth = %d", s.enforceDigestAuth ? 1 : 0);
       return true;
     },
     "fail set enforce digest auth"},
    {"proxy_name", Kind::kText, [](const FilterSettings& s, Value& v) { v.text = s.proxyName; },
     [](FilterSettings& s, const Value& v, int32_t log) {
       s.proxyName = v.text;
       s.useSystemProxy = false;
       char shown[256 * 4 + 1];
       TQLOG_INFO(log, kSetLabel, "Proxy name = %s", LogSafe(v.text.c_str(), shown, sizeof shown, 256));
       return true;
     },
     "fail set proxy name"},
    {"proxy_uname", Kind::kText, [](const FilterSettings& s, Value& v) { v.text = s.proxyUser; },
     [](FilterSettings& s, const Value& v, int32_t log) {
       s.proxyUser = v.text;
       char shown[256 * 4 + 1];
       TQLOG_INFO(log, kSetLabel, "Proxy username = %s", LogSafe(v.text.c_str(), shown, sizeof shown, 256));
       return true;
     },
     "fail set proxy username"},
    // Set only: a password is never handed back.
    {"proxy_pwd", Kind::kSecret, nullptr,
     [](FilterSettings& s, const Value& v, int32_t log) {
       s.proxyPassword = v.secret;
       TQLOG_INFO(log, kSetLabel, "Proxy password = xxxx");
       return true;
     },
     "fail set proxy password"},
};

const Property* Find(std::string_view name) {
  for (const Property& p : kProperties) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

// The name as a log line may show it.
class ShownName {
 public:
  explicit ShownName(std::string_view name) {
    const std::string text(name);
    LogSafe(text.c_str(), buffer_, sizeof buffer_, 64);
  }
  const char* c_str() const { return buffer_; }

 private:
  char buffer_[64 * 4 + 1];
};

}  // namespace

HRESULT FilterProperties::Get(std::string_view name, VARIANT* value) const {
  if (!value) return E_POINTER;
  const Property* p = Find(name);
  if (!p || !p->get) {
    TQLOG_ERROR(logContext_, kGetLabel, "property %s not supported", ShownName(name).c_str());
    return E_INVALIDARG;
  }
  Value v;
  p->get(settings_, v);
  VariantInit(value);
  if (p->kind == Kind::kNumber) {
    value->vt = VT_I4;
    value->lVal = v.number;
  } else {
    value->vt = VT_BSTR;
    value->bstrVal = v.text.empty() ? nullptr : Bstr::FromUtf8(v.text).Detach();
  }
  return S_OK;
}

HRESULT FilterProperties::Set(std::string_view name, const VARIANT& value) {
  const Property* p = Find(name);
  if (!p || !p->set) {
    TQLOG_ERROR(logContext_, kSetLabel, "property %s not supported", ShownName(name).c_str());
    return E_INVALIDARG;
  }
  Value v;
  if (p->kind == Kind::kNumber) {
    // The value's type is checked: reading the integer of a string would store a pointer's bits.
    if (value.vt != VT_I4 && value.vt != VT_UI4) {
      TQLOG_ERROR(logContext_, kSetLabel, "%s", p->failure);
      return E_INVALIDARG;
    }
    v.number = value.lVal;
  } else if (p->kind == Kind::kFlag) {
    // A flag comes as VT_BOOL; a number is taken too (non-zero is set).
    if (value.vt == VT_BOOL) {
      v.number = value.boolVal != 0 ? 1 : 0;
    } else if (value.vt == VT_I4 || value.vt == VT_UI4) {
      v.number = value.lVal != 0 ? 1 : 0;
    } else {
      TQLOG_ERROR(logContext_, kSetLabel, "%s", p->failure);
      return E_INVALIDARG;
    }
  } else {
    if (value.vt != VT_BSTR) {
      TQLOG_ERROR(logContext_, kSetLabel, "%s, e=%s", p->failure, "Type mismatch.");
      return E_INVALIDARG;
    }
    if (p->kind == Kind::kSecret) {
      v.secret = credui::SecretFromWide(value.bstrVal ? std::wstring_view(value.bstrVal, SysStringLen(value.bstrVal))
                                                      : std::wstring_view());
    } else {
      v.text = WideToUtf8(value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal)) : std::wstring());
    }
  }
  if (!p->set(settings_, v, logContext_)) {
    TQLOG_ERROR(logContext_, kSetLabel, "Invalid value for %s", p->name);
    return E_INVALIDARG;
  }
  // The persistent state becomes dirty here once the filter persists itself.
  return S_OK;
}
