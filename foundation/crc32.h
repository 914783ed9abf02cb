// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), as zlib and PNG compute it.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>

// Feeds length bytes into the running value crc (start with 0); a null buffer gives 0.
std::uint32_t crc32(std::uint32_t crc, const unsigned char* buf, unsigned length);
