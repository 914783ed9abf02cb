// Memory pools of libcorlink and the string functions built on them. An exchange allocates on
// a list of its own, freed when it ends; what a caller keeps past an exchange (the login's
// cookie copies) lives on its handle's list until the handle is freed.
// Pool operations take library mutex 0; one list must still be used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct HTTPClientPacket;

// One allocation of a pool list; new allocations go to the front.
struct PoolBuf {
    char* data = nullptr;
    uint32_t size = 0;
    PoolBuf* next = nullptr;

    // A new zero-filled block of size bytes (a previous block is freed); 0 when memory runs out.
    int Alloc(uint32_t size);
};

// Zero-filled count * size bytes at the front of the list; null for 0 bytes or no memory.
// The source place arguments name the caller and have no effect.
void* DtxZaphCallocMemory(PoolBuf** list, size_t count, size_t size, const char* file, int line);
// Unlinks and frees the allocation owning pointer; a pointer not on the list is ignored.
void DtxZaphFreePointer(void* pointer, PoolBuf** list);
// Frees every allocation; the list becomes empty.
void ReleasePoolBuffers(PoolBuf** list);
// Appends the whole source list at the end of the destination; the source becomes empty.
void MergePoolBufferLists(PoolBuf** destination, PoolBuf** source);

// Target becomes a pool copy of text (unless text is null or already the target).
char* DtxZaphCopyString(char** target, const char* text, PoolBuf** pool, const char* file,
                        int line);
// As DtxZaphCopyString, the copy being at least minimumSize bytes, zero-filled past the text.
char* CopyStringEx(char** target, const char* text, size_t minimumSize, PoolBuf** pool);
char* DtxZaphDuplicateString(const char* text, PoolBuf** pool, const char* file, int line);
// Target becomes a pool copy of target followed by text; the old target is freed.
char* DtxZaphConcatenateString(char** target, const char* text, PoolBuf** pool, const char* file,
                               int line);
// First occurrence of pattern in text, or null; ignoreCase folds A-Z only.
char* DtxZaphSubString(const char* text, const char* pattern, int ignoreCase);
const char* DtxZaphSkipWhiteSpace(const char* text);
// Value of the first request header whose name begins with name (any case), or "".
const char* LookupSymbol(HTTPClientPacket* transaction, const char* name);
