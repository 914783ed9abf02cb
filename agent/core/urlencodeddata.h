// The name/value pairs of a url-encoded text (a query string or a form body), kept in name
// order with pairs of equal names in the order they were added, and a cursor to walk them.
// A value type; one object is used by one thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>

struct NameValuePair {
    std::string name;
    std::string value;
};

class CURLEncodedData {
public:
    CURLEncodedData();
    CURLEncodedData(const CURLEncodedData& other);
    CURLEncodedData& operator=(const CURLEncodedData& other);
    virtual ~CURLEncodedData();

    // Adds the pairs of text (length 0: up to its NUL); false for a null or empty text.
    bool Parse(const char* text, std::size_t length = 0);
    // The first pair, with the cursor on it; the empty pair when there is none.
    NameValuePair First();
    // The pair after the cursor, which moves on to it; the empty pair at the end.
    NameValuePair Next();
    void Reset();
    // Value of the first pair of that name, "" when none.
    std::string Get(const std::string& name) const;
    // Replaces every pair of that name by one pair.
    void Set(const std::string& name, const std::string& value);
    // Removes every pair of that name.
    void Remove(const std::string& name);
    bool Has(const std::string& name) const { return pairs_.count(name) != 0; }
    // The number of pairs, those with an empty name included.
    std::size_t Size() const { return pairs_.size(); }
    // name=value pairs in map order joined by "&", not encoded.
    std::string ToString() const;

    // Decodes one piece: "+" is a blank, "%" and two characters one byte; a "%" with fewer
    // than two characters after it is kept as it stands.
    static std::string Decode(const std::string& piece);

private:
    using Map = std::multimap<std::string, std::string>;
    Map pairs_;
    Map::const_iterator cursor_;
};

// Answers for "not found".
extern const std::string kEmptyString;
extern const NameValuePair kEmptyPair;
