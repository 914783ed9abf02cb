// The library search path written into the daemon: the same in the build tree as installed, and
// never an empty entry (which makes the loader search the working directory).
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace {

// DT_RUNPATH and DT_RPATH texts of a 64-bit ELF file; fails the test when it cannot be read.
std::vector<std::string> searchPaths(const std::string& path) {
    const std::string image = testsupport::readFile(path);
    std::vector<std::string> out;
    EXPECT_GT(image.size(), sizeof(Elf64_Ehdr)) << path;
    if (image.size() <= sizeof(Elf64_Ehdr)) return out;
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    EXPECT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
    EXPECT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
    auto section = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, image.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr dyn = section(i);
        if (dyn.sh_type != SHT_DYNAMIC) continue;
        const Elf64_Shdr strings = section(dyn.sh_link);
        for (size_t off = 0; off + sizeof(Elf64_Dyn) <= dyn.sh_size; off += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d;
            std::memcpy(&d, image.data() + dyn.sh_offset + off, sizeof d);
            if (d.d_tag == DT_RUNPATH || d.d_tag == DT_RPATH)
                out.push_back(image.data() + strings.sh_offset + d.d_un.d_val);
        }
    }
    return out;
}

TEST(RunPath, DaemonSearchesOnlyBesideItsInstallFolder) {
    EXPECT_EQ(searchPaths(testsupport::binaryDir() + "/agent/ktagent"),
              std::vector<std::string>{"$ORIGIN/../lib"});
}

}  // namespace
