/*
 * Reads the firmware's SMBIOS structure table by mapping the physical-memory device under the
 * root. It scans a fixed area on 16-byte steps for an entry point with a valid checksum and
 * version. SmbiosOpen fills the process-wide ReaderState with the entry-point copy, the table copy
 * and the open flag. The lookups walk the table copy through SmbiosNext, and each step is
 * bound-checked against the copy's end. SmbiosClose releases the copy, so string pointers into it
 * die at close or at the next open. readSmbiosIdentity wraps one open-look-up-close sequence in
 * its own mutex.
 */
#include "agent/inventory/smbios.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "agent/inventory/invconst.h"
#include "foundation/root.h"

namespace {

// Entry point fields.
constexpr char kAnchor[] = "_SM_";
constexpr std::size_t kLengthAt = 5;
constexpr std::size_t kMajorAt = 6;
constexpr std::size_t kMinorAt = 7;
constexpr std::size_t kTableLengthAt = 22;
constexpr std::size_t kTableAddressAt = 24;
// The version is compared as major*256+minor, so 2.1 gives 0x0201 and is taken, while 2.0 gives
// exactly 0x0200 and is skipped.
constexpr unsigned kLowestVersion = 0x0200;  // versions above it are taken
// Structure header: type, length of the formatted area, handle.
constexpr std::size_t kHeaderSize = 4;
// Bytes of the type 1 and type 195 structures that number the identity strings.
constexpr std::uint8_t kManufacturerAt = 4;
constexpr std::uint8_t kProductNameAt = 5;
constexpr std::uint8_t kSystemIdAt = 4;

const char kEmpty[] = "";

// The reader's process-wide state.
struct ReaderState {
    int open = 0;
    std::uint8_t entryPoint[InvConst::kSmbiosEntryPointSize] = {};
    std::vector<std::uint8_t> table;
};

ReaderState& reader() {
    static ReaderState state;
    return state;
}

// One past the last byte of the table copy. With an empty copy it equals data(), so no header
// fits.
const std::uint8_t* tableEnd() { return reader().table.data() + reader().table.size(); }

// Whether a structure's header lies wholly inside the table copy.
bool headerFits(const std::uint8_t* p) {
    const std::uint8_t* begin = reader().table.data();
    // True only when p lies in the copy and at least the four header bytes remain before its end.
    return p >= begin && p < tableEnd() && static_cast<std::size_t>(tableEnd() - p) >= kHeaderSize;
}

// Little-endian: bytes 0x34 0x12 give 0x1234.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The offset in the scanned area of the first valid entry point, or -1.
long findEntryPoint(const std::vector<std::uint8_t>& area) {
    // The loop bound ensures a whole entry point lies in the area before any of its fields are
    // read.
    for (std::size_t at = 0; at + InvConst::kSmbiosEntryPointSize <= area.size(); at += 16) {
        const std::uint8_t* p = area.data() + at;
        if (std::memcmp(p, kAnchor, 4) != 0) continue;
        const std::uint8_t length = p[kLengthAt];
        // The entry point's own length must also fit in the area before its checksum is taken over
        // it.
        if (at + length > area.size()) continue;
        if (SmbiosChecksum(p, length) != 0) continue;
        if ((p[kMajorAt] * 256u + p[kMinorAt]) <= kLowestVersion) continue;
        return static_cast<long>(at);
    }
    return -1;
}

}  // namespace

int SmbiosReadMemory(std::uint32_t address, std::uint32_t length, std::uint8_t* buffer) {
    const std::string device = OsUtil::underRoot(InvConst::kPhysicalMemory);
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // The mapping starts at a window boundary, and the mask needs a power-of-two window. With a
    // window of 0x1000, address 0xF1234 gives base 0xF1000, offset 0x234 and span 0x234+length.
    const std::uint64_t base = address & ~static_cast<std::uint64_t>(InvConst::kSmbiosWindow - 1);
    const std::uint64_t offset = address - base;
    const std::uint64_t span = offset + length;
    // An image file shorter than the window would fault when read through the mapping.
    struct stat st;
    // Only regular files are size-checked. A device reports no size that could be compared.
    if (fstat(fd, &st) != 0 ||
        (S_ISREG(st.st_mode) && base + span > static_cast<std::uint64_t>(st.st_size))) {
        ::close(fd);
        return 0;
    }
    // A zero-length read succeeds once the device opened and passed the size check, and nothing is
    // mapped.
    if (length == 0) {
        ::close(fd);
        return 1;
    }
    void* map = mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(base));
    if (map == MAP_FAILED) {
        ::close(fd);
        return 0;
    }
    // The caller's buffer must hold `length` bytes. The mapping is released right after the copy.
    std::memcpy(buffer, static_cast<const std::uint8_t*>(map) + offset, length);
    munmap(map, span);
    ::close(fd);
    return 1;
}

int SmbiosOpen() {
    ReaderState& r = reader();
    // Starts from a closed state, so pointers from an earlier open are invalid from here on.
    SmbiosClose();
    std::vector<std::uint8_t> scratch;
    try {
        scratch.resize(InvConst::kSmbiosScanLength);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (!SmbiosReadMemory(InvConst::kSmbiosScanStart, InvConst::kSmbiosScanLength, scratch.data()))
        return 0;
    const long at = findEntryPoint(scratch);
    if (at < 0) return 0;
    // findEntryPoint guaranteed a whole entry point at `at`, so this copy stays inside scratch.
    std::memcpy(r.entryPoint, scratch.data() + at, sizeof r.entryPoint);
    // The table length is a 16-bit field, so the copy holds at most 65535 bytes.
    const std::uint16_t tableLength = le16(r.entryPoint + kTableLengthAt);
    const std::uint32_t tableAddress = le32(r.entryPoint + kTableAddressAt);
    try {
        r.table.resize(tableLength);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (!SmbiosReadMemory(tableAddress, tableLength, r.table.data())) {
        // Swapping with an empty vector also frees the capacity, and the open flag stays 0.
        std::vector<std::uint8_t>().swap(r.table);
        return 0;
    }
    // The flag is set only once the table copy has been read, which is what SmbiosNext checks
    // first.
    r.open = 1;
    return 1;
}

void SmbiosClose() {
    ReaderState& r = reader();
    std::vector<std::uint8_t>().swap(r.table);
    r.open = 0;
}

int SmbiosIsOpen() { return reader().open; }

std::uint8_t SmbiosChecksum(const std::uint8_t* bytes, std::uint16_t count) {
    std::uint8_t total = 0;
    // The sum wraps at 256: 0xF0 plus 0x20 gives 0x10. A valid entry point totals 0.
    for (std::uint16_t i = 0; i < count; ++i) total = static_cast<std::uint8_t>(total + bytes[i]);
    return total;
}

// A structure is its formatted area of cursor[1] bytes, then strings ended by a double NUL. The
// next structure follows that 00 00 pair. On a 0 result the cursor is left as it was.
int SmbiosNext(const std::uint8_t*& cursor) {
    if (!reader().open) return 0;
    if (!cursor) {
        const std::uint8_t* first = reader().table.data();
        if (!headerFits(first)) return 0;
        cursor = first;
        return 1;
    }
    if (!headerFits(cursor)) return 0;
    const std::uint8_t* end = tableEnd();
    const std::uint8_t* p = cursor + cursor[1];
    const std::uint8_t* next = nullptr;
    // The search begins at the end of the formatted area, so a structure without strings is ended
    // by the 00 00 found right there.
    for (; p + 1 < end; ++p) {
        if (p[0] == 0 && p[1] == 0) {
            next = p + 2;
            break;
        }
    }
    if (!next || !headerFits(next)) return 0;
    cursor = next;
    return 1;
}

// `index` counts only structures of the given type: index 1 gives the second one. On 0,
// `structure` is untouched.
int SmbiosFindByType(std::uint8_t type, std::uint16_t index, const std::uint8_t*& structure) {
    std::uint16_t left = index;
    for (const std::uint8_t* p = nullptr; SmbiosNext(p);) {
        if (p[0] != type) continue;
        if (left == 0) {
            structure = p;
            return 1;
        }
        --left;
    }
    return 0;
}

int SmbiosFindByHandle(std::uint16_t handle, const std::uint8_t*& structure) {
    for (const std::uint8_t* p = nullptr; SmbiosNext(p);) {
        // The handle is the little-endian word at bytes 2 and 3 of the header. The first structure
        // with it in table order is returned.
        if (le16(p + 2) == handle) {
            structure = p;
            return 1;
        }
    }
    return 0;
}

int SmbiosFindByIndex(std::uint16_t index, const std::uint8_t*& structure) {
    std::uint16_t left = index;
    for (const std::uint8_t* p = nullptr; SmbiosNext(p);) {
        if (left == 0) {
            structure = p;
            return 1;
        }
        --left;
    }
    return 0;
}

// Strings are counted from the end of the formatted area. An empty string, a lone NUL, ends the
// set, so numbers past it give "".
const char* SmbiosGetString(const std::uint8_t* structure, std::uint16_t number) {
    if (number == 0 || !headerFits(structure)) return kEmpty;
    const std::uint8_t* end = tableEnd();
    const std::uint8_t* p = structure + structure[1];
    for (std::uint16_t n = 1;; ++n) {
        if (p >= end || *p == 0) return kEmpty;  // past the last string of the set
        // The search is bounded by the table's end, so an unterminated last string is never read
        // past the copy.
        const void* nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
        if (!nul) return kEmpty;  // the string runs past the table copy
        if (n == number) return reinterpret_cast<const char*>(p);
        p = static_cast<const std::uint8_t*>(nul) + 1;
    }
}

const char* SmbiosGetStringAt(const std::uint8_t* structure, std::uint8_t offset) {
    // The byte at `offset` must lie inside both the formatted area and the copy. That byte holds
    // the string number, and 0 yields "".
    if (!headerFits(structure) || offset >= structure[1] ||
        offset >= static_cast<std::size_t>(tableEnd() - structure))
        return kEmpty;
    return SmbiosGetString(structure, structure[offset]);
}

bool readSmbiosIdentity(SmbiosIdentity& identity) {
    // The reader has no lock of its own. This static mutex keeps concurrent identity reads from
    // sharing one open.
    static std::mutex readerUse;
    std::lock_guard<std::mutex> hold(readerUse);
    if (!SmbiosOpen()) return false;
    bool found = false;
    const std::uint8_t* system = nullptr;
    if (SmbiosFindByType(InvConst::kSmbiosSystemInfoType, 0, system)) {
        // Strings are copied into uString values before SmbiosClose frees the table they point
        // into.
        identity.manufacturer = uString(SmbiosGetStringAt(system, kManufacturerAt));
        identity.productName = uString(SmbiosGetStringAt(system, kProductNameAt));
        found = true;
        const std::uint8_t* oem = nullptr;
        // Without a type 195 structure, systemId keeps whatever it held.
        if (SmbiosFindByType(InvConst::kSmbiosOemSystemIdType, 0, oem))
            identity.systemId = uString(SmbiosGetStringAt(oem, kSystemIdAt));
    }
    SmbiosClose();
    return found;
}
