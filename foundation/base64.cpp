/*
 * Converts between bytes and base64 text. Encoding packs each 3 input bytes into 4 alphabet
 * characters and pads a 1- or 2-byte tail with '='. Decoding reads whole 4-character groups
 * through base64Value and stops at the first character outside the alphabet. Results come back in
 * the smart-pointer buffers of smartptr.h.
 */
#include "foundation/base64.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

}  // namespace

// Maps by ASCII ranges: 'A'..'Z' to 0..25, 'a'..'z' to 26..51, '0'..'9' to 52..61; '=' and
// whitespace fall through to -1.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

BufSmartPtr_t<char> base64Encode(const unsigned char* data, unsigned length) {
    if (length == 0 || data == nullptr) return BufSmartPtr_t<char>(static_cast<char*>(nullptr));
    // Four characters per whole group, four more for a partial tail, plus one spare byte: 5 bytes
    // take 4 + 4 + 1 = 9.
    unsigned size = (length / 3) * 4 + 1 + (length % 3 ? 4 : 0);
    BufSmartPtr_t<char> out(size);
    char* p = out.get();
    unsigned i = 0;
    for (; i + 3 <= length; i += 3) {
        // The 24-bit group is cut into four 6-bit indexes, most significant first.
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        *p++ = kAlphabet[(v >> 18) & 0x3F];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = kAlphabet[(v >> 6) & 0x3F];
        *p++ = kAlphabet[v & 0x3F];
    }
    // A tail of 1 byte yields 2 characters and "=="; a tail of 2 bytes yields 3 characters and
    // "=".
    unsigned rest = length - i;
    if (rest == 1) {
        unsigned v = data[i] << 16;
        *p++ = kAlphabet[(v >> 18) & 0x3F];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = kPad;
        *p++ = kPad;
    } else if (rest == 2) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        *p++ = kAlphabet[(v >> 18) & 0x3F];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = kAlphabet[(v >> 6) & 0x3F];
        *p++ = kPad;
    }
    return out;
}

byteBufSmartPtr_t base64Decode(const char* text) {
    if (text == nullptr || *text == '\0') return byteBufSmartPtr_t();
    // Characters past the last whole group are never looked at: a 10-character text is read as 2
    // groups.
    std::size_t groups = std::strlen(text) / 4;
    // A buffer's size is 32 bits: a text that may decode to more is not decoded at all.
    if (groups > UINT32_MAX / 3) return byteBufSmartPtr_t();
    std::vector<unsigned char> bytes;
    bytes.reserve(groups * 3);
    for (std::size_t g = 0; g < groups; ++g) {
        int c[4] = {0, 0, 0, 0};
        int valid = 4;
        for (int k = 0; k < 4; ++k) {
            int v = base64Value(static_cast<unsigned char>(text[g * 4 + k]));
            // valid records how many characters of this group were read before the first one
            // outside the alphabet, such as '='.
            if (v < 0) {
                valid = k;
                break;
            }
            c[k] = v;
        }
        // A group cut after its first character carries no whole byte; after the second or
        // third it carries one; after the fourth (impossible here) two.
        static const int kBytesFor[] = {0, 1, 1, 2, 3};
        // The four 6-bit values are regrouped into three 8-bit bytes; unread values stay 0.
        const unsigned char decoded[3] = {
            static_cast<unsigned char>((c[0] << 2) | (c[1] >> 4)),
            static_cast<unsigned char>(((c[1] & 0x0F) << 4) | (c[2] >> 2)),
            static_cast<unsigned char>(((c[2] & 0x03) << 6) | c[3])};
        bytes.insert(bytes.end(), decoded, decoded + kBytesFor[valid]);
        // A short group ends decoding even if whole groups follow it.
        if (valid < 4) break;
    }
    // The byte count, capped above by the bound, fits the 32-bit size.
    byteBufSmartPtr_t out(static_cast<unsigned>(bytes.size()));
    if (!bytes.empty()) std::memcpy(out.get(), bytes.data(), bytes.size());
    return out;
}
