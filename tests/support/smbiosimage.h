// A stand-in for physical memory: writes a sparse image file holding SMBIOS entry points in the
// area 0xF0000-0xFFFFF and a structure table at its address, for the reader to map at
// <root>/dev/mem. A plain value; not shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class SmbiosImage {
public:
    // One 32-bit entry point at `offset` inside the scanned area.
    struct Anchor {
        std::uint32_t offset = 0x100;
        std::uint8_t major = 2;
        std::uint8_t minor = 4;
        bool goodChecksum = true;
        std::uint8_t length = 0x1F;  // bytes covered by the checksum
    };

    // Appends a structure: the type, the formatted bytes after the 4-byte header, its strings.
    void add(std::uint8_t type, const std::vector<std::uint8_t>& formatted,
             const std::vector<std::string>& strings, std::uint16_t handle = 0);
    // Type 1 naming its manufacturer (string 1) and product (string 2).
    void addSystem(const std::string& manufacturer, const std::string& product);
    // Type 195 naming the system id (string 1).
    void addSystemId(const std::string& systemId);
    // The end-of-table structure, type 127.
    void addEnd();

    // Writes the image; false on failure.
    bool write(const std::string& path) const;
    // Writes it at <root>/dev/mem of the current root.
    bool writeAsMemory() const;

    std::vector<Anchor> anchors{Anchor()};
    std::uint32_t tableAddress = 0x000E0000;
    std::vector<std::uint8_t> table;  // raw structure bytes
    int tableLengthOverride = -1;     // >= 0: the length the entry point announces
    std::uint64_t imageSize = 0;      // 0: just past the table or the scanned area
};

}  // namespace testsupport
