// Base64 coding (standard alphabet, '=' padding, no line breaks). Stateless; safe from any
// thread. The results own their buffers through the reference-counted smart pointers.
#pragma once

#include "foundation/smartptr.h"

// Zero-terminated base64 text of the bytes; a null buffer for length 0.
BufSmartPtr_t<char> base64Encode(const unsigned char* data, unsigned length);

// The decoded bytes, exactly size() of them, no terminating zero. Only whole groups of four
// characters are read, and the first character outside the alphabet ('=', blanks, line
// breaks) ends the decoding. A null or empty text, or one long enough to decode to more than
// 4 GiB (a buffer's size is 32 bits), gives a null buffer of size 0.
byteBufSmartPtr_t base64Decode(const char* text);

// The 6-bit value of a character of the standard alphabet, -1 for any other.
int base64Value(unsigned char c);
