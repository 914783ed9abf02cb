// The settings form rules.
#include "agent/handlers/settingsform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Parses a URL-encoded form into CURLEncodedData and returns validateSettingsForm's verdict. An
// empty form passes.
bool valid(const std::string& form) {
    CURLEncodedData data;
    data.Parse(form.c_str());
    return validateSettingsForm(data);
}

// The limits shown here: a repository of 256 characters passes and 257 fails. Aging days accept 1
// to 99999 or an empty value, with no leading zero, sign or space. A page size of 25, "050", " 25"
// or "100abc" passes, while 0, 30 and 1000 fail. The two SP flags accept only lowercase yes or no.
// A long name may run to 5000 characters but may not contain ">".
TEST(SettingsForm, RulesOfEachField) {
    const std::string s256(256, 'a');
    struct Case {
        std::string form;
        bool ok;
    };
    const Case cases[] = {
        {"", true},
        {"page=4&linkLogSettings=%3Cx%3E&srLoginPassword=%3C%3E", true},
        {"softwareRepository=" + s256, true},
        {"softwareRepository=" + s256 + "a", false},
        {"softwareRepository=host.example-1", true},
        {"softwareRepository=%5Bfe80%3A%3A1%5D", true},
        {"softwareRepository=a+b", false},
        {"softwareRepository=a_b", false},
        {"softwareRepository=a%3Cb", false},
        {"srLoginAccountName=DOMAIN%5Cuser_1%20x", true},
        {"srLoginAccountName=user%40domain", false},
        {"srLoginAccountName=a%3Ab", false},
        {"ktLogAgingDays=1", true},
        {"ktLogAgingDays=90", true},
        {"ktLogAgingDays=99999", true},
        {"ktLogAgingDays=", true},
        {"ktLogAgingDays=0", false},
        {"ktLogAgingDays=090", false},
        {"ktLogAgingDays=%2B90", false},
        {"ktLogAgingDays=%2090", false},
        {"ktLogAgingDays=90%20", false},
        {"ktLogAgingDays=9x", false},
        {"ktLogAgingDays=100000", false},
        {"ktLogAgingDays=-1", false},
        {"ktLogPageSize=25", true},
        {"ktLogPageSize=050", true},
        {"ktLogPageSize=%2025", true},
        {"ktLogPageSize=100abc", true},
        {"ktLogPageSize=0", false},
        {"ktLogPageSize=30", false},
        {"ktLogPageSize=1000", false},
        {"versionsMatchSP=yes&mandatorySP=no", true},
        {"versionsMatchSP=Yes", false},
        {"mandatorySP=No", false},
        {"referenceBundlekit=Bundle.7.3", true},
        {"referenceBundlekit=a-b", false},
        {"referenceBundlekit=a_b", false},
        {"referenceBundlekit=a%20b", false},
        {"refSPLongName=" + std::string(5000, 'x'), true},
        {"refSPLongName=a%3Eb", false},
        // Every pair of a covered name counts, in any letter case.
        {"softwareRepository=good&softwareRepository=a%20b", false},
        {"ktLogPageSize=25&ktLogPageSize=30", false},
        {"KTLOGAGINGDAYS=abc", false},
        {"=x&ktLogAgingDays=abc", false},
    };
    // On failure, the form that failed is printed.
    for (const Case& c : cases) EXPECT_EQ(valid(c.form), c.ok) << c.form;
}

}  // namespace
