// Response spooling: every response body is written into a cache file in the cache
// directory, never held in memory as a whole. Cache names are unique within the process
// (a counter under library mutex 2) and skip names whose file exists; the file is created
// exclusively, so a name another process took meanwhile passes to the next name (the path the
// callback reads from state 8 on is the file's).
#pragma once

#include <cstdint>

struct HTTPClientPacket;

// buffer receives digits base-32 digits of value (most significant first), terminated.
char* DtxZaphBase32Value(uint32_t value, char* buffer, int digits);
// buffer (at least 9 bytes) receives a new eight-character cache name.
char* DtxZaphCreateCacheName(char* buffer);
// Chooses the transaction's cache path: "<cache dir>/<name>.tmp" for a name with no file.
void DtxZaphChooseCachePath(HTTPClientPacket* t);
// The body phase, right after the blank line ending the headers (states 6 to 12). The body is
// taken up to its Content-Length (bytes past it are not read) or, without one, up to the body
// bound (CorlinkSetBodyLimits); an answer without a body (answerHasBody) is taken as one of
// length 0. A body shorter than its length, over the bound, below the minimum rate or past the
// exchange's deadline ends with state 12 and the error that says so (corlink.h).
void CacheHttpClientContent(HTTPClientPacket* t, char* receiveBuffer, int32_t bytesInBuffer,
                            int32_t readPosition);
