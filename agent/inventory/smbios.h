// The SMBIOS reader: finds the firmware's 32-bit SMBIOS entry point in physical memory ("/dev/mem"
// under the root), copies the structure table and looks structures and their strings up; and the
// host identity built from it. The reader has one process-wide state (open or closed, the entry
// point, the table copy) and no lock: callers serialise whole open-look-up-close sequences
// (readSmbiosIdentity does so for its own). Every failure is silent: a result of 0 or false.
#pragma once

#include <cstdint>

#include "foundation/ustring.h"

// The host identity the repository query carries. Constructed empty; readSmbiosIdentity fills it.
struct SmbiosIdentity {
    uString manufacturer;
    uString productName;
    uString systemId;
};

// Copies `length` bytes of physical memory from `address` into `buffer`: 1 on success, 0 when
// the device cannot be opened or mapped, or holds fewer bytes than asked for.
int SmbiosReadMemory(std::uint32_t address, std::uint32_t length, std::uint8_t* buffer);
// Finds the entry point (version 2.1 or later, valid checksum) and copies the structure table;
// 1 when the table is in memory. Opening again without closing first is not supported.
int SmbiosOpen();
// Frees the table copy and clears the open flag.
void SmbiosClose();
int SmbiosIsOpen();
// The total of `count` bytes modulo 256.
std::uint8_t SmbiosChecksum(const std::uint8_t* bytes, std::uint16_t count);
// Steps `cursor` to the next structure (from null: the first); 0 at the end of the table.
int SmbiosNext(const std::uint8_t*& cursor);
// The index-th (from 0) structure of a type, the first with a handle, the index-th of any type.
int SmbiosFindByType(std::uint8_t type, std::uint16_t index, const std::uint8_t*& structure);
int SmbiosFindByHandle(std::uint16_t handle, const std::uint8_t*& structure);
int SmbiosFindByIndex(std::uint16_t index, const std::uint8_t*& structure);
// The string numbered `number` (from 1) of a structure; "" for 0 or a number past its strings.
// Valid until SmbiosClose.
const char* SmbiosGetString(const std::uint8_t* structure, std::uint16_t number);
// The string whose number is the structure's byte at `offset`; "" when that byte lies past the
// structure's formatted area.
const char* SmbiosGetStringAt(const std::uint8_t* structure, std::uint8_t offset);

// Manufacturer and product name from the system information structure (type 1) and the system
// id from the OEM structure (type 195). True when type 1 was found; false (identity untouched)
// when there is no table or no type 1. Leaves the reader closed. Safe to call from any thread.
bool readSmbiosIdentity(SmbiosIdentity& identity);
