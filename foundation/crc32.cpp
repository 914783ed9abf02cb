/*
 * Builds the 256-entry table at compile time, each entry being the byte shifted through eight
 * reflected steps, then folds in one byte per lookup.
 */
#include "foundation/crc32.h"

#include <array>

namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;

constexpr std::array<std::uint32_t, 256> makeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? kPolynomial ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kTable = makeTable();

}  // namespace

std::uint32_t crc32(std::uint32_t crc, const unsigned char* buf, unsigned length) {
    if (buf == nullptr) return 0;
    // Inverting on entry and exit lets a result be passed back as crc to continue over more data.
    std::uint32_t value = ~crc;
    for (unsigned i = 0; i < length; ++i) value = kTable[(value ^ buf[i]) & 0xFF] ^ (value >> 8);
    return ~value;
}
