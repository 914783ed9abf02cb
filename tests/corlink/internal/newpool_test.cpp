/*
 * Checks the pool allocator, in which every allocation is a node pushed onto the front of a
 * caller-owned singly linked list that ReleasePoolBuffers frees whole and resets to null. The
 * tests cover zero-filled allocation, freeing and unlinking a single pointer, and appending one
 * list onto another. They also check string copy, concatenation, case-folding search and header
 * lookup helpers that allocate on the same list.
 */
#include "corlink/newpool.h"

#include <gtest/gtest.h>

#include <cstring>

#include "corlink/packet.h"

namespace {

// Counts nodes by following next; an empty list gives 0.
int listLength(PoolBuf* list) {
    int n = 0;
    for (; list; list = list->next) ++n;
    return n;
}

TEST(CorlinkPool, AllocatesZeroFilledAtFrontAndRefusesZeroBytes) {
    PoolBuf* list = nullptr;
    // A zero count or a zero size allocates nothing and leaves the list untouched.
    EXPECT_EQ(DtxZaphCallocMemory(&list, 0, 8, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(DtxZaphCallocMemory(&list, 8, 0, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(list, nullptr);
    char* a = static_cast<char*>(DtxZaphCallocMemory(&list, 4, 4, __FILE__, __LINE__));
    char* b = static_cast<char*>(DtxZaphCallocMemory(&list, 1, 3, __FILE__, __LINE__));
    ASSERT_TRUE(a && b);
    // The newest allocation is at the head, and size records count*size bytes (1*3 here).
    EXPECT_EQ(list->data, b);
    EXPECT_EQ(list->size, 3u);
    // 4*4 = 16 bytes, all zero.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(a[i], 0);
    ReleasePoolBuffers(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(CorlinkPool, FreeUnlinksOnlyItsOwnPointer) {
    PoolBuf* list = nullptr;
    void* a = DtxZaphCallocMemory(&list, 1, 10, __FILE__, __LINE__);
    void* b = DtxZaphCallocMemory(&list, 1, 10, __FILE__, __LINE__);
    char foreign[4];
    // A pointer that no node owns is ignored, and the list keeps both entries.
    DtxZaphFreePointer(foreign, &list);
    EXPECT_EQ(listLength(list), 2);
    DtxZaphFreePointer(a, &list);
    EXPECT_EQ(listLength(list), 1);
    EXPECT_EQ(list->data, b);
    ReleasePoolBuffers(&list);
}

TEST(CorlinkPool, MergeAppendsSourceAndEmptiesIt) {
    PoolBuf *dst = nullptr, *src = nullptr, *empty = nullptr;
    void* s1 = DtxZaphCallocMemory(&src, 1, 1, __FILE__, __LINE__);
    // After the merge the source list is null, so its nodes are owned only by dst.
    MergePoolBufferLists(&dst, &src);
    EXPECT_EQ(src, nullptr);
    ASSERT_EQ(listLength(dst), 1);
    EXPECT_EQ(dst->data, s1);
    // Merging an empty list changes nothing.
    MergePoolBufferLists(&dst, &empty);
    EXPECT_EQ(listLength(dst), 1);
    void* s2 = DtxZaphCallocMemory(&src, 1, 1, __FILE__, __LINE__);
    MergePoolBufferLists(&dst, &src);
    ASSERT_EQ(listLength(dst), 2);
    EXPECT_EQ(dst->next->data, s2);  // appended at the end
    ReleasePoolBuffers(&dst);
}

TEST(CorlinkPool, StringCopiesLiveOnThePool) {
    PoolBuf* pool = nullptr;
    char* target = nullptr;
    EXPECT_STREQ(DtxZaphCopyString(&target, "abc", &pool, __FILE__, __LINE__), "abc");
    char* same = target;
    // Copying a string onto itself keeps the same buffer, and a null source leaves the target
    // unchanged.
    EXPECT_EQ(DtxZaphCopyString(&target, target, &pool, __FILE__, __LINE__), same);
    EXPECT_EQ(DtxZaphCopyString(&target, nullptr, &pool, __FILE__, __LINE__), same);
    char* wide = nullptr;
    CopyStringEx(&wide, "xy", 10, &pool);
    // CopyStringEx allocates the requested 10 bytes and zero-fills past the copied text.
    EXPECT_EQ(pool->size, 10u);
    EXPECT_EQ(std::memcmp(wide, "xy\0\0\0\0\0\0\0\0", 10), 0);
    EXPECT_EQ(DtxZaphDuplicateString(nullptr, &pool, __FILE__, __LINE__), nullptr);
    int before = listLength(pool);
    DtxZaphConcatenateString(&target, "def", &pool, __FILE__, __LINE__);
    EXPECT_STREQ(target, "abcdef");
    // Concatenation frees the old target node, so the list length is unchanged after the new one
    // is added.
    EXPECT_EQ(listLength(pool), before);  // the old target was freed
    ReleasePoolBuffers(&pool);
}

TEST(CorlinkPool, SubStringAndWhiteSpace) {
    const char* cookie = "a=1, daltrix-zapq=xyz";
    // The search ignores case only when the last argument is non-zero, and it returns a pointer
    // into the searched text at the match.
    EXPECT_STREQ(DtxZaphSubString(cookie, "Daltrix-ZAPQ", 1), "daltrix-zapq=xyz");
    EXPECT_EQ(DtxZaphSubString(cookie, "Daltrix-ZAPQ", 0), nullptr);
    // Case folding covers only A-Z, so bytes above 0x7F must match exactly.
    EXPECT_EQ(DtxZaphSubString("\xC4x", "\xE4x", 1), nullptr);  // only A-Z fold
    // Spaces, tabs, CR and LF are all skipped.
    EXPECT_STREQ(DtxZaphSkipWhiteSpace(" \t\r\n v"), "v");
}

TEST(CorlinkPool, LookupSymbolMatchesNamePrefixWithoutCase) {
    HTTPClientPacket t;
    std::memset(&t, 0, sizeof t);
    HTTPHeaderSymbol accept = {nullptr, const_cast<char*>("Accept"), const_cast<char*>("*/*")};
    HTTPHeaderSymbol cookie = {&accept, const_cast<char*>("Cookie"), const_cast<char*>("a=1")};
    t.requestHeaders = &cookie;
    // Lookup compares the given name as a prefix of each header name, without case, walking from
    // requestHeaders.
    EXPECT_STREQ(LookupSymbol(&t, "cookie"), "a=1");
    EXPECT_STREQ(LookupSymbol(&t, "Acc"), "*/*");
    // No match gives an empty string, not null.
    EXPECT_STREQ(LookupSymbol(&t, "Content-Type"), "");
}

}  // namespace
