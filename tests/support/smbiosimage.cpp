/*
 * Builds SMBIOS structures in memory and writes them into a sparse file addressed like physical
 * memory. Each anchor's entry point goes at its offset in the scanned area and the table goes at
 * tableAddress. A final truncate sets the size, so unwritten ranges read as zeros.
 */
#include "tests/support/smbiosimage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/paths.h"
#include "foundation/root.h"

namespace testsupport {

namespace {

constexpr std::uint32_t kScanStart = 0xF0000;
constexpr std::uint32_t kScanEnd = 0x100000;

bool writeAt(int fd, std::uint64_t at, const std::uint8_t* bytes, std::size_t n) {
    return pwrite(fd, bytes, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}

}  // namespace

void SmbiosImage::add(std::uint8_t type, const std::vector<std::uint8_t>& formatted,
                      const std::vector<std::string>& strings, std::uint16_t handle) {
    table.push_back(type);
    // The length byte counts the 4-byte header plus the formatted bytes, not the strings; e.g.
    // addSystem's 4 formatted bytes give 8.
    table.push_back(static_cast<std::uint8_t>(4 + formatted.size()));
    table.push_back(static_cast<std::uint8_t>(handle & 0xFF));
    table.push_back(static_cast<std::uint8_t>(handle >> 8));
    table.insert(table.end(), formatted.begin(), formatted.end());
    for (const std::string& s : strings) {
        table.insert(table.end(), s.begin(), s.end());
        table.push_back(0);
    }
    // A structure without strings still ends in two zero bytes: this one and the terminator below.
    if (strings.empty()) table.push_back(0);
    table.push_back(0);
}

void SmbiosImage::addSystem(const std::string& manufacturer, const std::string& product) {
    add(1, {1, 2, 0, 0}, {manufacturer, product});
}

void SmbiosImage::addSystemId(const std::string& systemId) { add(195, {1}, {systemId}); }

void SmbiosImage::addEnd() { add(127, {}, {}); }

bool SmbiosImage::write(const std::string& path) const {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) mkdirRecursive(path.substr(0, slash));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    // The announced length is cut to 16 bits; an override lets a test announce a length unlike the
    // table's.
    const std::uint16_t length = static_cast<std::uint16_t>(
        tableLengthOverride >= 0 ? tableLengthOverride : static_cast<int>(table.size()));
    for (const Anchor& a : anchors) {
        std::uint8_t ep[32] = {'_', 'S', 'M', '_'};
        ep[5] = a.length;
        ep[6] = a.major;
        ep[7] = a.minor;
        std::memcpy(ep + 16, "_DMI_", 5);
        ep[22] = static_cast<std::uint8_t>(length & 0xFF);
        ep[23] = static_cast<std::uint8_t>(length >> 8);
        for (int i = 0; i < 4; ++i) ep[24 + i] = static_cast<std::uint8_t>(tableAddress >> (8 * i));
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i < std::min<std::size_t>(a.length, sizeof ep); ++i)
            sum = static_cast<std::uint8_t>(sum + ep[i]);
        // Makes the byte sum over the first a.length bytes zero modulo 256, ep[4] having been 0
        // while summing; a bad checksum is off by one.
        ep[4] = static_cast<std::uint8_t>(0x100 - sum + (a.goodChecksum ? 0 : 1));
        // Clamps the write so an anchor near the end of the area does not spill past 0x100000;
        // e.g. offset 0xFFF0 writes 16 bytes.
        const std::size_t n = std::min<std::size_t>(sizeof ep, kScanEnd - kScanStart - a.offset);
        ok = ok && writeAt(fd, kScanStart + a.offset, ep, n);
    }
    if (!table.empty()) ok = ok && writeAt(fd, tableAddress, table.data(), table.size());
    // Default size: at least the whole scanned area, or past the table if it lies higher.
    const std::uint64_t end =
        imageSize ? imageSize : std::max<std::uint64_t>(kScanEnd, tableAddress + table.size());
    ok = ok && ftruncate(fd, static_cast<off_t>(end)) == 0;
    return ::close(fd) == 0 && ok;
}

bool SmbiosImage::writeAsMemory() const { return write(OsUtil::underRoot("/dev/mem")); }

}  // namespace testsupport
