#include "agent/core/urlencodeddata.h"

#include <cstring>

const std::string kEmptyString;
const NameValuePair kEmptyPair;

namespace {

int hexValue(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 'A' ? u - '0' : (u & ~0x20) - 55;
}

}  // namespace

CURLEncodedData::CURLEncodedData() : cursor_(pairs_.begin()) {}

CURLEncodedData::CURLEncodedData(const CURLEncodedData& other)
    : pairs_(other.pairs_), cursor_(pairs_.begin()) {}

CURLEncodedData& CURLEncodedData::operator=(const CURLEncodedData& other) {
    if (this != &other) {
        pairs_ = other.pairs_;
        cursor_ = pairs_.begin();
    }
    return *this;
}

CURLEncodedData::~CURLEncodedData() = default;

std::string CURLEncodedData::Decode(const std::string& piece) {
    std::string out;
    out.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < piece.size()) {
            out += static_cast<char>(16 * hexValue(piece[i + 1]) + hexValue(piece[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool CURLEncodedData::Parse(const char* text, std::size_t length) {
    if (!text) return false;
    if (length == 0) length = std::strlen(text);
    if (length == 0) return false;
    const std::string all(text, length);
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('&', start);
        if (end == std::string::npos) end = all.size();
        if (end > start) {
            const std::string piece = Decode(all.substr(start, end - start));
            const std::size_t eq = piece.find('=');
            if (eq == std::string::npos)
                pairs_.emplace(piece, piece);
            else
                pairs_.emplace(piece.substr(0, eq), piece.substr(eq + 1));
        }
        start = end + 1;
    }
    cursor_ = pairs_.begin();
    return true;
}

NameValuePair CURLEncodedData::First() {
    cursor_ = pairs_.begin();
    if (cursor_ == pairs_.end()) return kEmptyPair;
    return {cursor_->first, cursor_->second};
}

NameValuePair CURLEncodedData::Next() {
    if (cursor_ == pairs_.end()) return kEmptyPair;
    ++cursor_;
    if (cursor_ == pairs_.end()) return kEmptyPair;
    return {cursor_->first, cursor_->second};
}

void CURLEncodedData::Reset() { cursor_ = pairs_.begin(); }

std::string CURLEncodedData::Get(const std::string& name) const {
    auto it = pairs_.lower_bound(name);
    return it == pairs_.end() || it->first != name ? kEmptyString : it->second;
}

void CURLEncodedData::Set(const std::string& name, const std::string& value) {
    Remove(name);
    pairs_.emplace(name, value);
}

void CURLEncodedData::Remove(const std::string& name) {
    pairs_.erase(name);
    cursor_ = pairs_.begin();
}

std::string CURLEncodedData::ToString() const {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : pairs_) {
        if (!first) out += '&';
        first = false;
        out += name + "=" + value;
    }
    return out;
}
