/*
 * Keeps url-encoded pairs without splitting them up front. Each parsed text is one shared Source,
 * a pair is a Ref (source index plus the offset of its piece), and names and values are decoded
 * only when read. Remove records a Removal that hides earlier sources' pairs of a name, and Set
 * removes and then appends a one-pair Source, which that removal does not reach. A name-sorted
 * index of Refs is built lazily by ordered() and dropped by changed() whenever a source is added.
 */
#include "agent/core/urlencodeddata.h"

#include <algorithm>
#include <cstring>
#include <limits>

const std::string kEmptyString;
const NameValuePair kEmptyPair;

namespace {

// Look-ups that scan the texts before the pairs are indexed: the few a request makes before its
// handler runs (the status query, the legacy path) read it without memory per pair, and a
// handler looking up many names does not scan each time.
constexpr unsigned kScannedLookups = 8;

int hexValue(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Assumes a hex digit. Digits map by their offset from '0', and letters of either case are
    // folded to upper case so that 'A' is 10: 'f' gives 0x46 - 55 = 15.
    return u < 'A' ? u - '0' : (u & ~0x20) - 55;
}

// Decode of piece, up to (without) the first "=" it yields when nameOnly; true when it yields
// one. The whole piece decides where an escape may start, as in Decode.
bool decodeInto(std::string_view piece, std::string& out, bool nameOnly) {
    out.clear();
    for (std::size_t i = 0; i < piece.size(); ++i) {
        char c = piece[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && i + 2 < piece.size()) {
            c = static_cast<char>(16 * hexValue(piece[i + 1]) + hexValue(piece[i + 2]));
            i += 2;
        }
        if (nameOnly && c == '=') return true;
        out += c;
    }
    return false;
}

// A piece whose name is its text up to its first "=": nothing in that part needs decoding.
bool plainName(std::string_view piece, std::string_view& name) {
    // Taken only when the first of '=', '%' and '+' is '=', or none occurs. The raw text before it
    // is then the name, served as a view into the shared text without copying.
    const std::size_t end = piece.find_first_of("=%+");
    if (end != std::string_view::npos && piece[end] != '=') return false;
    name = piece.substr(0, end);
    return true;
}

}  // namespace

CURLEncodedData::CURLEncodedData() = default;

// The cursor is not copied, so the copy starts reset; the index and the look-up count come along.
CURLEncodedData::CURLEncodedData(const CURLEncodedData& other)
    : sources_(other.sources_),
      removals_(other.removals_),
      order_(other.order_),
      indexed_(other.indexed_),
      lookups_(other.lookups_) {}

CURLEncodedData& CURLEncodedData::operator=(const CURLEncodedData& other) {
    if (this != &other) {
        sources_ = other.sources_;
        removals_ = other.removals_;
        order_ = other.order_;
        indexed_ = other.indexed_;
        lookups_ = other.lookups_;
        placed_ = false;
        cursorSources_ = kAllSources;
    }
    return *this;
}

CURLEncodedData::~CURLEncodedData() = default;

std::string CURLEncodedData::Decode(const std::string& piece) {
    std::string out;
    out.reserve(piece.size());
    decodeInto(piece, out, false);
    return out;
}

bool CURLEncodedData::Parse(const char* text, std::size_t length) {
    if (!text) return false;
    // A length of 0 means a NUL-terminated text, so an empty text is refused the same as a null
    // one.
    if (length == 0) length = std::strlen(text);
    if (length == 0) return false;
    // Positions are 32 bits: no request carries a text near that size.
    if (length > std::numeric_limits<std::uint32_t>::max() ||
        sources_.size() >= std::numeric_limits<std::uint32_t>::max())
        return false;
    Source source;
    source.text = std::make_shared<const std::string>(text, length);
    sources_.push_back(std::move(source));
    changed();
    Reset();
    return true;
}

void CURLEncodedData::changed() {
    order_.clear();
    order_.shrink_to_fit();
    indexed_ = false;
}

template <class Visit>
void CURLEncodedData::forEachPair(Visit visit) const {
    for (std::size_t s = 0; s < sources_.size(); ++s) {
        const Source& source = sources_[s];
        if (!source.text) {
            if (!visit(Ref{static_cast<std::uint32_t>(s), 0})) return;
            continue;
        }
        const std::string& text = *source.text;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('&', start);
            if (end == std::string::npos) end = text.size();
            // Empty pieces, as from "a=1&&b=2" or a trailing "&", are not pairs.
            if (end > start &&
                !visit(Ref{static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(start)}))
                return;
            start = end + 1;
        }
    }
}

std::string_view CURLEncodedData::piece(const Ref& ref) const {
    const std::string& text = *sources_[ref.source].text;
    std::size_t end = text.find('&', ref.offset);
    if (end == std::string::npos) end = text.size();
    return std::string_view(text).substr(ref.offset, end - ref.offset);
}

std::string_view CURLEncodedData::nameOf(const Ref& ref, std::string& scratch) const {
    const Source& source = sources_[ref.source];
    if (!source.text) return source.name;
    const std::string_view p = piece(ref);
    std::string_view name;
    if (plainName(p, name)) return name;
    // When the name needs decoding, the returned view points into scratch and lasts only until
    // scratch is next written.
    decodeInto(p, scratch, true);
    return scratch;
}

NameValuePair CURLEncodedData::pairOf(const Ref& ref) const {
    const Source& source = sources_[ref.source];
    if (!source.text) return {source.name, source.value};
    std::string decoded;
    decodeInto(piece(ref), decoded, false);
    const std::size_t eq = decoded.find('=');
    // A piece without '=' gives the decoded text as both name and value: "flag" reads as ("flag",
    // "flag").
    if (eq == std::string::npos) return {decoded, decoded};
    // The split comes after decoding, so "a=b%3Dc" gives name "a" and value "b=c".
    return {decoded.substr(0, eq), decoded.substr(eq + 1)};
}

bool CURLEncodedData::removed(const Ref& ref, std::string_view name) const {
    for (const Removal& r : removals_)
        if (ref.source < r.sources && r.name == name) return true;
    return false;
}

bool CURLEncodedData::find(const std::string& name, Ref& found) const {
    std::string scratch;
    // lookups_ is counted only while unindexed. Once past the limit, every unindexed look-up
    // builds the index, even after changed() has dropped it.
    if (!indexed_ && ++lookups_ <= kScannedLookups) {
        bool hit = false;
        forEachPair([&](const Ref& ref) {
            const std::string_view n = nameOf(ref, scratch);
            if (n != name || removed(ref, n)) return true;
            found = ref;
            hit = true;
            return false;
        });
        return hit;
    }
    const std::vector<Ref>& refs = ordered();
    auto it = std::lower_bound(refs.begin(), refs.end(), name, [&](const Ref& ref, const auto& n) {
        // Same order as the sort in ordered(), so lower_bound lands on the first pair of that
        // name. Ties keep the order added, matching the scan's first hit.
        return nameOf(ref, scratch) < std::string_view(n);
    });
    for (; it != refs.end() && nameOf(*it, scratch) == name; ++it) {
        if (!removed(*it, name)) {
            found = *it;
            return true;
        }
    }
    return false;
}

const std::vector<CURLEncodedData::Ref>& CURLEncodedData::ordered() const {
    if (indexed_) return order_;
    order_.clear();
    forEachPair([&](const Ref& ref) {
        order_.push_back(ref);
        return true;
    });
    std::string left, right;
    // Two scratch strings are used because both names of a comparison must stay valid at once. The
    // stable sort keeps pairs of one name in the order added.
    std::stable_sort(order_.begin(), order_.end(), [&](const Ref& a, const Ref& b) {
        return nameOf(a, left) < nameOf(b, right);
    });
    indexed_ = true;
    return order_;
}

std::size_t CURLEncodedData::liveFrom(std::size_t from, std::size_t sources) const {
    const std::vector<Ref>& refs = ordered();
    if (removals_.empty() && sources == kAllSources) return std::min(from, refs.size());
    std::string scratch;
    while (from < refs.size() &&
           (refs[from].source >= sources || removed(refs[from], nameOf(refs[from], scratch))))
        ++from;
    return from;
}

std::size_t CURLEncodedData::cursor() const {
    // An unplaced cursor is the first live pair, counting only sources before cursorSources_.
    return placed_ ? cursor_ : liveFrom(0, cursorSources_);
}

NameValuePair CURLEncodedData::First() {
    // Reset lifts the source bound, so pairs added by Set count again.
    Reset();
    cursor_ = cursor();
    placed_ = true;
    if (cursor_ >= order_.size()) return kEmptyPair;
    return pairOf(order_[cursor_]);
}

NameValuePair CURLEncodedData::Next() {
    const std::size_t at = cursor();
    placed_ = true;
    if (at >= order_.size()) {
        cursor_ = at;
        return kEmptyPair;
    }
    // Without a First call, Next starts from the unplaced cursor and so returns the second live
    // pair.
    cursor_ = liveFrom(at + 1);
    if (cursor_ >= order_.size()) return kEmptyPair;
    return pairOf(order_[cursor_]);
}

void CURLEncodedData::Reset() {
    placed_ = false;
    cursorSources_ = kAllSources;
}

std::string CURLEncodedData::Get(const std::string& name) const {
    Ref ref;
    if (!find(name, ref)) return kEmptyString;
    return pairOf(ref).value;
}

bool CURLEncodedData::Has(const std::string& name) const {
    Ref ref;
    return find(name, ref);
}

void CURLEncodedData::Set(const std::string& name, const std::string& value) {
    Remove(name);
    if (sources_.size() >= std::numeric_limits<std::uint32_t>::max()) return;
    // The cursor stays on the pair that was first before this one came.
    cursorSources_ = sources_.size();
    Source source;
    source.name = name;
    source.value = value;
    sources_.push_back(std::move(source));
    changed();
}

void CURLEncodedData::Remove(const std::string& name) {
    // A removal is a record, not an erase. The text stays, and find, Size and the walk skip the
    // hidden pairs; the index stays valid because no source was added.
    removals_.push_back(Removal{name, sources_.size()});
    Reset();
}

std::size_t CURLEncodedData::Size() const {
    std::size_t count = 0;
    std::string scratch;
    forEachPair([&](const Ref& ref) {
        // Counted by a scan without the index; when there are no removals, no name is decoded.
        if (removals_.empty() || !removed(ref, nameOf(ref, scratch))) ++count;
        return true;
    });
    return count;
}

std::string CURLEncodedData::ToString() const {
    std::string out;
    bool first = true;
    // liveFrom(0) runs before order_.size() is read, so the index exists by then. Pairs are
    // written decoded, so a value holding '&' or '=' is not encoded again.
    for (std::size_t i = liveFrom(0); i < order_.size(); i = liveFrom(i + 1)) {
        const NameValuePair p = pairOf(order_[i]);
        if (!first) out += '&';
        first = false;
        out += p.name + "=" + p.value;
    }
    return out;
}
