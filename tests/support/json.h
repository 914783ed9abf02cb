// A small JSON value and parser for the test support (DevTools messages): objects, arrays,
// strings with escapes (\uXXXX as UTF-8), numbers, booleans and null. Values are plain data.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class Json {
public:
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };

    // Parses a whole text; a null value when it is not JSON.
    static Json parse(const std::string& text, bool* ok = nullptr);
    // The text as a JSON string literal.
    static std::string quote(const std::string& text);

    Kind kind = kNull;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    // The member of that name, or a null value.
    const Json& operator[](const std::string& name) const;
    bool has(const std::string& name) const;
};

}  // namespace testsupport
