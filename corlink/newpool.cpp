/*
 * Keeps allocations as a singly linked list of PoolBuf nodes whose head pointer the caller owns.
 * Each allocation pushes a node with its own zero-filled block, freeing searches the list for the
 * block's start, and releasing or merging moves whole lists. The string helpers allocate results
 * on the given list and, apart from concatenation, never free the text they replace, so replaced
 * copies live until the list is released. Each change of a list's links is made under
 * OS_CS_MEMORY_POOL, while calloc and free run outside it.
 */
#include "corlink/newpool.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "corlink/osfunc.h"
#include "corlink/packet.h"
#include "foundation/strutil.h"

// A zero-byte request still gets a one-byte block while size records 0. The old block is freed
// only after the new one exists, so a failure keeps it.
int PoolBuf::Alloc(uint32_t bytes) {
    char* block = static_cast<char*>(std::calloc(bytes ? bytes : 1, 1));
    if (!block) return 0;
    std::free(data);
    data = block;
    size = bytes;
    return 1;
}

void* DtxZaphCallocMemory(PoolBuf** list, size_t count, size_t size, const char*, int) {
    // Sizes are stored in 32 bits, so larger products are refused: a count of 600000000 with size
    // 8 is 4.8e9 bytes and gives null.
    if (!list || count == 0 || size == 0 || count > UINT32_MAX / size) return nullptr;
    PoolBuf* buf = new (std::nothrow) PoolBuf;
    if (!buf) return nullptr;
    if (!buf->Alloc(static_cast<uint32_t>(count * size))) {
        delete buf;
        return nullptr;
    }
    OSCriticalSection lock(OS_CS_MEMORY_POOL);
    buf->next = *list;
    *list = buf;
    return buf->data;
}

void DtxZaphFreePointer(void* pointer, PoolBuf** list) {
    if (!pointer || !list) return;
    PoolBuf* found = nullptr;
    {
        OSCriticalSection lock(OS_CS_MEMORY_POOL);
        // Walking link pointers unlinks the head and inner nodes alike. Only a block's exact start
        // matches, not a pointer inside it.
        for (PoolBuf** link = list; *link; link = &(*link)->next) {
            if ((*link)->data == pointer) {
                found = *link;
                *link = found->next;
                break;
            }
        }
    }
    if (found) {
        std::free(found->data);
        delete found;
    }
}

void ReleasePoolBuffers(PoolBuf** list) {
    if (!list) return;
    PoolBuf* head;
    {
        OSCriticalSection lock(OS_CS_MEMORY_POOL);
        // The list is detached under the lock and freed after the lock is dropped.
        head = *list;
        *list = nullptr;
    }
    while (head) {
        PoolBuf* next = head->next;
        std::free(head->data);
        delete head;
        head = next;
    }
}

void MergePoolBufferLists(PoolBuf** destination, PoolBuf** source) {
    // A list merged into itself would end empty, hence the guard. Finding the tail walks the whole
    // destination.
    if (!destination || !source || destination == source) return;
    OSCriticalSection lock(OS_CS_MEMORY_POOL);
    PoolBuf** tail = destination;
    while (*tail) tail = &(*tail)->next;
    *tail = *source;
    *source = nullptr;
}

char* CopyStringEx(char** target, const char* text, size_t minimumSize, PoolBuf** pool) {
    if (!target) return nullptr;
    // The old target is never freed; on allocation failure it is returned unchanged.
    if (!text || text == *target) return *target;
    size_t need = std::strlen(text) + 1;
    char* copy = static_cast<char*>(
        DtxZaphCallocMemory(pool, need > minimumSize ? need : minimumSize, 1, __FILE__, __LINE__));
    if (!copy) return *target;
    std::memcpy(copy, text, need);
    *target = copy;
    return copy;
}

char* DtxZaphCopyString(char** target, const char* text, PoolBuf** pool, const char*, int) {
    return CopyStringEx(target, text, 0, pool);
}

char* DtxZaphDuplicateString(const char* text, PoolBuf** pool, const char*, int) {
    char* copy = nullptr;
    return CopyStringEx(&copy, text, 0, pool);
}

char* DtxZaphConcatenateString(char** target, const char* text, PoolBuf** pool, const char*, int) {
    if (!target) return nullptr;
    // A null target or text counts as empty; "ab" joined with "cd" takes 5 bytes. The old target
    // is freed only once the new one is built.
    const char* head = *target ? *target : "";
    const char* tail = text ? text : "";
    size_t headLen = std::strlen(head), tailLen = std::strlen(tail);
    char* joined =
        static_cast<char*>(DtxZaphCallocMemory(pool, headLen + tailLen + 1, 1, __FILE__, __LINE__));
    if (!joined) return *target;
    std::memcpy(joined, head, headLen);
    std::memcpy(joined + headLen, tail, tailLen);
    if (*target) DtxZaphFreePointer(*target, pool);
    *target = joined;
    return joined;
}

static inline int foldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

char* DtxZaphSubString(const char* text, const char* pattern, int ignoreCase) {
    if (!text || !pattern) return nullptr;
    if (!ignoreCase) return const_cast<char*>(std::strstr(text, pattern));
    // An empty pattern matches at the start of any text, even an empty one.
    size_t n = std::strlen(pattern);
    for (const char* p = text; *p; ++p) {
        size_t i = 0;
        while (i < n && p[i] &&
               foldAscii(static_cast<unsigned char>(p[i])) ==
                   foldAscii(static_cast<unsigned char>(pattern[i])))
            ++i;
        if (i == n) return const_cast<char*>(p);
    }
    return n == 0 ? const_cast<char*>(text) : nullptr;
}

const char* DtxZaphSkipWhiteSpace(const char* text) {
    if (!text) return text;
    while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
    return text;
}

const char* LookupSymbol(HTTPClientPacket* transaction, const char* name) {
    if (!transaction || !name) return "";
    size_t n = std::strlen(name);
    for (HTTPHeaderSymbol* h = transaction->requestHeaders; h; h = h->next) {
        // Only strlen(name) characters are compared, so a header named "Cookie2" also matches
        // "Cookie". A null value and every miss give "", never null.
        if (h->name && strnicmp(h->name, name, n) == 0) return h->value ? h->value : "";
    }
    return "";
}
