// Set-up of the page handler tests: the dispatch fixture plus every installed page resource of
// data/sm, and stylesheets that print the parameters they receive, so a test reads exactly what
// a handler handed its stylesheet. One test at a time.
#pragma once

#include <string>
#include <vector>

#include "tests/agent/core/dispatchfixture.h"

namespace pagetest {

// A stylesheet that prints "name=value|" for each listed parameter it was given and "name=-|"
// for one it was not, then "root=" and the input's root element name, then "|entries=" and the
// number of log entries in the input.
std::string probeSheet(const std::vector<std::string>& names);

class PageTest : public dispatchtest::DispatchTest {
protected:
    PageTest();

    // Replaces the installed stylesheet `name` by a parameter probe.
    void probe(const std::string& name, const std::vector<std::string>& params);
    // GET of a page with a query, optional extra variables (HTTP_USERLEVEL=4 unless given).
    dispatchtest::Reply get(const std::string& path, const std::string& query = "",
                            dispatchtest::Vars extra = {});
    // Form POST of a url-encoded body.
    dispatchtest::Reply post(const std::string& path, const std::string& body,
                             dispatchtest::Vars extra = {}, const std::string& query = "");

    std::string etc(const std::string& rel) const;
};

}  // namespace pagetest
