// INI profile files in the shape of the classic profile functions: a section "[name]" followed
// by "key=value" lines. Every call opens, reads (and for writes rewrites in place) and closes
// the file; nothing is cached. No locking: callers that write one file concurrently serialise.
#pragma once

// Reads `key` of `section` into `out` (at most size - 1 bytes, always terminated); the default
// stays in `out` when the file, section or key is missing or the value is empty. Returns the
// length of the text left in `out`; 0 when the file cannot be opened or read.
int GetPrivateProfileString(const char* section, const char* key, const char* def, char* out,
                            int size, const char* path);

// The value as a number (strtol base 0: "0x10" is 16, "010" is 8, "abc" is 0); `def` when the
// file or key is missing or the value is empty.
int GetPrivateProfileInt(const char* section, const char* key, int def, const char* path);

// Sets `key` of `section` to `value`, creating the file, section or entry as needed; the line
// end of a replaced line is kept. Returns 1 after a complete write, 0 on any failure.
int WritePrivateProfileString(const char* section, const char* key, const char* value,
                              const char* path);

// The '[' of the header line "[section]" in `text` (white space before it on its line, only
// white space or a ';' comment after it), or null.
const char* FindSectionHeader(const char* text, const char* section);

// Looks `key` up in the lines from `start` to the next section header; when found with a
// non-empty value, copies the value (one pair of surrounding quotes removed) into `out`.
void FindEntryValue(const char* start, const char* key, char* out, int size);

// Copies at most size - 1 bytes of `src` into `dst` and terminates it; a null `src` is "".
void copyBounded(char* dst, const char* src, int size);

// The size of the open file `fd` from its status; -1 when the status cannot be read.
long filelength(int fd);
