// The name/value pairs of a url-encoded text (a query string or a form body), seen in name order
// with pairs of equal names in the order they were added, and a cursor to walk them.
// A parsed text is kept once, as it came, and its pairs are read from it where they stand: taking
// a text costs no memory per pair, and the first few look-ups scan it. Walking the pairs in name
// order, or many look-ups, keep an index of the pairs' positions (two 32-bit numbers a pair).
// Copies share the parsed texts. A value type; one object is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

    // Adds the pairs of text (length 0: up to its NUL); false for a null or empty text. The text
    // is copied.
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
    bool Has(const std::string& name) const;
    // The number of pairs, those with an empty name included.
    std::size_t Size() const;
    // name=value pairs in name order joined by "&", not encoded.
    std::string ToString() const;

    // Decodes one piece: "+" is a blank, "%" and two characters one byte; a "%" with fewer
    // than two characters after it is kept as it stands.
    static std::string Decode(const std::string& piece);

private:
    // Where pairs come from, in the order they were added: a url-encoded text (its pairs in text
    // order), or one pair given by Set.
    struct Source {
        std::shared_ptr<const std::string> text;  // null for a pair given by Set
        std::string name, value;                  // that pair
    };
    // Pairs of that name from the sources before `sources` are gone.
    struct Removal {
        std::string name;
        std::size_t sources;
    };
    // One pair: its source and, in a text, where its piece starts.
    struct Ref {
        std::uint32_t source;
        std::uint32_t offset;
    };

    std::string_view piece(const Ref& ref) const;
    // The pair's name, decoded (into scratch when it needs decoding).
    std::string_view nameOf(const Ref& ref, std::string& scratch) const;
    NameValuePair pairOf(const Ref& ref) const;
    bool removed(const Ref& ref, std::string_view name) const;
    // Calls visit(ref) for every pair in the order added, until it answers false.
    template <class Visit>
    void forEachPair(Visit visit) const;
    // The first pair of that name that is not removed; false when there is none.
    bool find(const std::string& name, Ref& found) const;
    // Every pair in name order (ties in the order added), removed ones included.
    const std::vector<Ref>& ordered() const;
    // From index `from` of ordered(), the first pair not removed (and from a source before
    // `sources`); ordered().size() at the end.
    std::size_t liveFrom(std::size_t from, std::size_t sources = kAllSources) const;
    // The cursor's index in ordered().
    std::size_t cursor() const;
    void changed();

    std::vector<Source> sources_;
    std::vector<Removal> removals_;
    mutable std::vector<Ref> order_;
    mutable bool indexed_ = false;  // order_ holds every pair
    mutable unsigned lookups_ = 0;  // look-ups by scanning so far
    // The cursor: an index in order_, or (not placed) the first pair from the sources before
    // cursorSources_, where a reset left it (a pair Set adds comes after the cursor's place).
    static constexpr std::size_t kAllSources = static_cast<std::size_t>(-1);
    std::size_t cursor_ = 0;
    bool placed_ = false;
    std::size_t cursorSources_ = kAllSources;
};

// Answers for "not found".
extern const std::string kEmptyString;
extern const NameValuePair kEmptyPair;
