#include "agent/handlers/settingsform.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "agent/handlers/handlerconst.h"
#include "agent/handlers/pagesupport.h"

namespace {

constexpr std::size_t kMaxValue = 256;
constexpr std::size_t kMaxAgingDigits = 5;
// Characters a repository name may not hold (a host name, IPv4 or bracketed IPv6 passes).
const char kRepositoryForbidden[] = " <>?,/\\\";'{}!@#$%^&*()+=|`~_";
// Characters an account name may not hold.
const char kAccountForbidden[] = "/\"[]:|<>+=;,?*@";

bool holdsAny(const std::string& value, const char* set) {
    return value.find_first_of(set, 0, std::strlen(set)) != std::string::npos;
}

// Only the shortest decimal form of a number from 1 to 99999.
bool validAging(const std::string& value) {
    if (value.size() > kMaxAgingDigits) return false;
    if (value.empty()) return true;
    long low = 1;
    for (std::size_t i = 1; i < value.size(); ++i) low *= 10;
    const long n = PageSupport::leadingNumber(value);
    return n >= low && n <= low * 10 - 1;
}

bool validPageSize(const std::string& value) {
    if (value.size() > kMaxValue) return false;
    if (value.empty()) return true;
    const long n = PageSupport::leadingNumber(value);
    return n == 25 || n == 50 || n == 100;
}

bool validYesNo(const std::string& value) {
    return value.empty() || value == "yes" || value == "no";
}

bool validBundle(const std::string& value) {
    if (value.size() > kMaxValue) return false;
    for (char c : value) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool is(const std::string& name, const char* field) { return strcasecmp(name.c_str(), field) == 0; }

// The rule of one pair; true for a name no rule covers.
bool validPair(const NameValuePair& pair) {
    const std::string& v = pair.value;
    if (is(pair.name, PageConst::kRepositoryKey))
        return v.size() <= kMaxValue && !holdsAny(v, kRepositoryForbidden);
    if (is(pair.name, PageConst::kAccountKey))
        return v.size() <= kMaxValue && !holdsAny(v, kAccountForbidden);
    if (is(pair.name, PageConst::kAgingKey)) return validAging(v);
    if (is(pair.name, PageConst::kPageSizeKey)) return validPageSize(v);
    if (is(pair.name, PageConst::kVersionsMatchKey) || is(pair.name, PageConst::kMandatoryKey))
        return v.size() <= kMaxValue && validYesNo(v);
    if (is(pair.name, PageConst::kBundleKey)) return validBundle(v);
    if (is(pair.name, PageConst::kRefSpLongName)) return !holdsAny(v, "<>");
    return true;
}

}  // namespace

bool validateSettingsForm(CURLEncodedData form) {
    // The walk stops at a pair with an empty name; no rule covers one, so drop it first.
    form.Remove("");
    for (NameValuePair p = form.First(); !p.name.empty(); p = form.Next()) {
        if (!validPair(p)) return false;
    }
    return true;
}
