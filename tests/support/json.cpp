/*
 * Parses JSON text with a recursive-descent Parser that reads a borrowed string through a single
 * position p_. value dispatches on the first character that is not white space, and array and
 * object call back into value for their elements. parse accepts only a text that is one whole
 * value with nothing after it but white space. quote builds string literals, and operator[] and
 * has scan members in order.
 */
#include "tests/support/json.h"

#include <cstdlib>

namespace testsupport {
namespace {

// operator[] returns a reference, so a missing name needs an object that outlives every call.
const Json kNullValue;

class Parser {
public:
    explicit Parser(const std::string& t) : t_(t) {}

    // A fresh Json defaults to null, which is why "null" only advances and "false" only sets the
    // kind. A number is whatever prefix strtod reads, such as -150 for "-1.5e2", and p_ advances
    // by its length; when strtod reads nothing, the value fails.
    bool value(Json& out) {
        skip();
        if (p_ >= t_.size()) return false;
        const char c = t_[p_];
        if (c == '{') return object(out);
        if (c == '[') return array(out);
        if (c == '"') {
            out.kind = Json::kString;
            return string(out.text);
        }
        if (word("true")) {
            out.kind = Json::kBool;
            out.boolean = true;
            return true;
        }
        if (word("false")) {
            out.kind = Json::kBool;
            return true;
        }
        if (word("null")) return true;
        const char* start = t_.c_str() + p_;
        char* end = nullptr;
        out.number = std::strtod(start, &end);
        if (end == start) return false;
        out.kind = Json::kNumber;
        p_ += static_cast<std::size_t>(end - start);
        return true;
    }

    bool atEnd() {
        skip();
        return p_ == t_.size();
    }

private:
    void skip() {
        while (p_ < t_.size() &&
               (t_[p_] == ' ' || t_[p_] == '\n' || t_[p_] == '\r' || t_[p_] == '\t'))
            ++p_;
    }
    // compare with a count past the end compares only what is left, so a word cut off by the end
    // of the text does not match.
    bool word(const char* w) {
        const std::string s(w);
        if (t_.compare(p_, s.size(), s) != 0) return false;
        p_ += s.size();
        return true;
    }
    // Encodes one code point as 1 to 4 UTF-8 bytes, chosen by its size: 0xE9 becomes C3 A9 and
    // 0x20AC becomes E2 82 AC.
    static void utf8(std::string& out, unsigned long cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Needs four characters left and always consumes exactly four.
    bool hex4(unsigned long& cp) {
        if (p_ + 4 > t_.size()) return false;
        cp = std::strtoul(t_.substr(p_, 4).c_str(), nullptr, 16);
        p_ += 4;
        return true;
    }
    // Entered on the opening quote. Escapes other than the named ones, such as a quote, backslash
    // or slash after a backslash, add that character as it is. Text that ends before the closing
    // quote fails.
    bool string(std::string& out) {
        ++p_;  // the opening quote
        while (p_ < t_.size()) {
            const char c = t_[p_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p_ >= t_.size()) return false;
            const char e = t_[p_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    unsigned long cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00 && t_.compare(p_, 2, "\\u") == 0) {
                        p_ += 2;
                        unsigned long low = 0;
                        if (!hex4(low)) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    utf8(out, cp);
                    break;
                }
                default:
                    out += e;
                    break;
            }
        }
        return false;
    }
    // After a comma, value must succeed, so a trailing comma before the closing bracket fails.
    bool array(Json& out) {
        out.kind = Json::kArray;
        ++p_;
        skip();
        if (p_ < t_.size() && t_[p_] == ']') return ++p_, true;
        for (;;) {
            Json item;
            if (!value(item)) return false;
            out.items.push_back(std::move(item));
            skip();
            if (p_ >= t_.size()) return false;
            if (t_[p_] == ',') {
                ++p_;
                continue;
            }
            if (t_[p_] == ']') return ++p_, true;
            return false;
        }
    }
    // Duplicate names are all kept in order, and operator[] finds the first.
    bool object(Json& out) {
        out.kind = Json::kObject;
        ++p_;
        skip();
        if (p_ < t_.size() && t_[p_] == '}') return ++p_, true;
        for (;;) {
            skip();
            std::string name;
            if (p_ >= t_.size() || t_[p_] != '"' || !string(name)) return false;
            skip();
            if (p_ >= t_.size() || t_[p_] != ':') return false;
            ++p_;
            Json member;
            if (!value(member)) return false;
            out.members.emplace_back(std::move(name), std::move(member));
            skip();
            if (p_ >= t_.size()) return false;
            if (t_[p_] == ',') {
                ++p_;
                continue;
            }
            if (t_[p_] == '}') return ++p_, true;
            return false;
        }
    }

    const std::string& t_;
    std::size_t p_ = 0;
};

}  // namespace

// On failure it returns a fresh null value rather than whatever was partly parsed; ok, when given,
// says which case happened.
Json Json::parse(const std::string& text, bool* ok) {
    Parser parser(text);
    Json out;
    const bool good = parser.value(out) && parser.atEnd();
    if (ok) *ok = good;
    return good ? out : Json();
}

std::string Json::quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

const Json& Json::operator[](const std::string& name) const {
    for (const auto& m : members)
        if (m.first == name) return m.second;
    return kNullValue;
}

bool Json::has(const std::string& name) const {
    for (const auto& m : members)
        if (m.first == name) return true;
    return false;
}

}  // namespace testsupport
