// The host identity from SMBIOS images at <root>/dev/mem: the entry point scan, the table walk
// and the string look-up, including images that would make a careless reader leave its buffers.
#include "agent/inventory/smbios.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/smbiosimage.h"
#include "tests/support/temproot.h"

namespace {

using testsupport::SmbiosImage;

// A complete image: system information, OEM system id, end of table.
SmbiosImage goodImage() {
    // Builds the good image anchors and table layout in order: type 1 first, a type 4 structure
    // between, then type 195, then the end structure, so the reader must walk past a type it does
    // not use.
    SmbiosImage image;
    image.addSystem("Maker Inc.", "Server 9000");
    image.add(4, {0, 0, 0}, {"cpu"});  // another type between them
    image.addSystemId("SYS-42");
    image.addEnd();
    return image;
}

// One row changes the good image, then states what readSmbiosIdentity returns and what the
// identity holds afterwards; fields the call does not set keep their starting values.
struct IdentityCase {
    const char* what;
    std::function<void(SmbiosImage&)> change;
    bool found;
    SmbiosIdentity expected;  // the identity after the call, starting from {"m0", "p0", "s0"}
};

TEST(SmbiosIdentity, ImagesGiveTheirIdentityOrNone) {
    // Starting values that show which fields a call wrote: a false result must leave all three as
    // they are, and a true one may still leave the system id untouched.
    const SmbiosIdentity untouched{"m0", "p0", "s0"};
    const std::vector<IdentityCase> cases = {
        {"version 2.4", [](SmbiosImage&) {}, true, {"Maker Inc.", "Server 9000", "SYS-42"}},
        {"version 2.0 only", [](SmbiosImage& i) { i.anchors[0].minor = 0; }, false, untouched},
        {"version 2.1",
         [](SmbiosImage& i) { i.anchors[0].minor = 1; },
         true,
         {"Maker Inc.", "Server 9000", "SYS-42"}},
        {"bad checksum before a good anchor",
         [](SmbiosImage& i) {
             // A failed checksum must not end the scan: the reader moves on from offset 0x40 and
             // takes the good anchor after it.
             SmbiosImage::Anchor bad;
             bad.offset = 0x40;
             bad.goodChecksum = false;
             bad.minor = 7;
             i.anchors.insert(i.anchors.begin(), bad);
         },
         true,
         {"Maker Inc.", "Server 9000", "SYS-42"}},
        {"only a bad checksum", [](SmbiosImage& i) { i.anchors[0].goodChecksum = false; }, false,
         untouched},
        {"table above 16 MiB",
         [](SmbiosImage& i) { i.tableAddress = 0x01003450; },
         true,
         {"Maker Inc.", "Server 9000", "SYS-42"}},
        {"no type 1",
         [](SmbiosImage& i) {
             // A type 195 alone is not enough: without type 1 the call fails and writes nothing,
             // not even the system id it could have found.
             i.table.clear();
             i.addSystemId("SYS-42");
             i.addEnd();
         },
         false, untouched},
        {"no type 195",
         [](SmbiosImage& i) {
             // Type 1 alone succeeds; only the system id keeps its starting value.
             i.table.clear();
             i.addSystem("Maker Inc.", "Server 9000");
             i.addEnd();
         },
         true,
         {"Maker Inc.", "Server 9000", "s0"}},
        {"string 0 and a string past the set",
         [](SmbiosImage& i) {
             // String number 0 names no string, and 3 lies past a one-string set; both read as
             // empty instead of failing the call.
             i.table.clear();
             i.add(1, {0, 3, 0, 0}, {"only"});
             i.addEnd();
         },
         true,
         {"", "", "s0"}},
        {"table length 0", [](SmbiosImage& i) { i.tableLengthOverride = 0; }, false, untouched},
        {"anchor whose 32 bytes pass the scanned area",
         [](SmbiosImage& i) { i.anchors[0].offset = 0xFFF0; }, false, untouched},
        {"entry point length past the scanned area",
         [](SmbiosImage& i) {
             // The anchor fits, but 0xFFE0 plus the claimed length 0x30 reaches 0x10010, past the
             // scanned area, so the entry point is refused.
             i.anchors[0].offset = 0xFFE0;
             i.anchors[0].length = 0x30;
         },
         false, untouched},
        {"product number byte past the formatted area",
         [](SmbiosImage& i) {
             // One formatted byte: the manufacturer's number is read, and the product's number
             // would lie past the formatted area, so the product reads as empty.
             i.table.clear();
             i.add(1, {1}, {"Maker Inc.", "Server 9000"});
         },
         true,
         {"Maker Inc.", "", "s0"}},
        {"product number byte at exactly the formatted length, read as no string number",
         [](SmbiosImage& i) {
             // The manufacturer string keeps its leading 0x02 byte; the product stays empty.
             i.table.clear();
             // Byte 5 is the first byte of the string set: 2, which would name the product.
             i.add(1, {1}, {"\x02 Maker", "Server 9000"});
         },
         true,
         {"\x02 Maker", "", "s0"}},
        {"table cut inside the second string",
         [](SmbiosImage& i) {
             i.table.clear();
             i.addSystem("Maker Inc.", "Server 9000");
             // Six bytes short ends the table inside "Server 9000", so the product reads as empty
             // rather than from past the table.
             i.tableLengthOverride = static_cast<int>(i.table.size()) - 6;
         },
         true,
         {"Maker Inc.", "", "s0"}},
        {"table cut inside a header",
         [](SmbiosImage& i) {
             i.table.clear();
             i.add(4, {0, 0, 0}, {"cpu"});
             // Offset where the type 1 structure begins; a length of two more ends the table
             // inside its header, so the walk stops before type 1.
             const int second = static_cast<int>(i.table.size());
             i.addSystem("Maker Inc.", "Server 9000");
             i.tableLengthOverride = second + 2;
         },
         false, untouched},
        {"image shorter than its table",
         [](SmbiosImage& i) {
             // The table starts at 2 MiB, but the image holds only 4 bytes of it, so reading the
             // table would run past the file.
             i.tableAddress = 0x00200000;
             i.imageSize = 0x00200004;
         },
         false, untouched},
    };
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh root per row, so each image is written as that root's dev/mem and nothing
        // carries over.
        testsupport::TempRoot root;
        SmbiosImage image = goodImage();
        c.change(image);
        ASSERT_TRUE(image.writeAsMemory());
        SmbiosIdentity identity = untouched;
        EXPECT_EQ(readSmbiosIdentity(identity), c.found);
        EXPECT_EQ(identity.manufacturer.str(), c.expected.manufacturer.str());
        EXPECT_EQ(identity.productName.str(), c.expected.productName.str());
        EXPECT_EQ(identity.systemId.str(), c.expected.systemId.str());
        // Whatever the outcome, the call leaves the reader closed.
        EXPECT_EQ(SmbiosIsOpen(), 0);
    }
}

TEST(SmbiosIdentity, NoMemoryDeviceGivesNone) {
    testsupport::TempRoot root;
    SmbiosIdentity identity;
    // With no dev/mem under the root, the call fails and the identity stays empty.
    EXPECT_FALSE(readSmbiosIdentity(identity));
    EXPECT_TRUE(identity.manufacturer.isEmpty());
}

TEST(SmbiosReader, FindsStructuresByTypeHandleAndIndex) {
    testsupport::TempRoot root;
    SmbiosImage image;
    // Handles 0x10, 0x11 and 0x20 are set so the look-ups by handle have known targets.
    image.add(4, {0, 0, 0}, {"cpu0"}, 0x10);
    image.add(4, {0, 0, 0}, {"cpu1"}, 0x11);
    image.add(17, {}, {}, 0x20);
    image.addEnd();
    ASSERT_TRUE(image.writeAsMemory());
    ASSERT_EQ(SmbiosOpen(), 1);
    const std::uint8_t* s = nullptr;
    // The second type 4 structure, counting from 0.
    ASSERT_EQ(SmbiosFindByType(4, 1, s), 1);
    EXPECT_STREQ(SmbiosGetString(s, 1), "cpu1");
    // A string number past the structure's set gives an empty string, not a failure.
    EXPECT_STREQ(SmbiosGetString(s, 2), "");
    EXPECT_EQ(SmbiosFindByType(4, 2, s), 0);
    ASSERT_EQ(SmbiosFindByHandle(0x20, s), 1);
    EXPECT_EQ(s[0], 17);
    EXPECT_STREQ(SmbiosGetString(s, 1), "");  // a structure without strings
    // Index 3 is the fourth structure: cpu0, cpu1, type 17, then the end of table.
    ASSERT_EQ(SmbiosFindByIndex(3, s), 1);
    EXPECT_EQ(s[0], 127);  // the end-of-table structure is an ordinary one
    EXPECT_EQ(SmbiosFindByIndex(4, s), 0);
    SmbiosClose();
    EXPECT_EQ(SmbiosIsOpen(), 0);
}

}  // namespace
