#include "foundation/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// The header "[name]" and the pattern "key=" are limited to 256-byte buffers (with the zero).
constexpr std::size_t kMaxSectionLength = 253;
constexpr std::size_t kMaxKeyLength = 254;
// GetPrivateProfileInt reads the number text into this many bytes.
constexpr int kIntTextSize = 25;

bool isWhite(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

const char* skipWhite(const char* p) {
    while (*p && isWhite(*p)) ++p;
    return p;
}

// True when the line at `p` is the entry "key=...".
bool isEntryLine(const char* p, const char* key, std::size_t keyLength) {
    return std::strncmp(p, key, keyLength) == 0 && p[keyLength] == '=';
}

// From `start` (the line feed that ends a header line) walks the section's lines. Returns the
// start of the entry line for `key`, or null; `stop` receives where the search ended (the '[' of
// the next header or the end of the text) when nothing was found.
const char* findEntryLine(const char* start, const char* key, const char** stop) {
    const std::size_t keyLength = std::strlen(key);
    const char* p = skipWhite(start);
    for (;;) {
        if (*p == '\0' || *p == '[') break;
        if (isEntryLine(p, key, keyLength)) return p;
        const char* lf = std::strchr(p, '\n');
        if (!lf) {
            p += std::strlen(p);
            break;
        }
        p = skipWhite(lf);
    }
    if (stop) *stop = p;
    return nullptr;
}

// Closes the stream once; remembers whether closing failed.
class File {
public:
    explicit File(FILE* f) : f_(f) {}
    ~File() { close(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    FILE* get() const { return f_; }
    bool close() {
        if (!f_) return true;
        const bool ok = std::fclose(f_) == 0;
        f_ = nullptr;
        return ok;
    }

private:
    FILE* f_;
};

// Reads the whole stream from its start; false when its size or bytes cannot be read.
bool readAll(FILE* f, std::string& out) {
    const long length = filelength(fileno(f));
    if (length < 0) return false;
    try {
        out.assign(static_cast<std::size_t>(length), '\0');
    } catch (const std::bad_alloc&) {
        return false;
    }
    const std::size_t got = length ? std::fread(&out[0], 1, out.size(), f) : 0;
    if (got < out.size() && std::ferror(f)) return false;
    out.resize(got);
    return true;
}

// Replaces everything from `offset` on by `tail`: size set first, then the tail written.
bool rewriteFrom(FILE* f, std::size_t offset, const std::string& tail) {
    if (std::fflush(f) != 0) return false;
    if (ftruncate(fileno(f), static_cast<off_t>(offset + tail.size())) != 0) return false;
    if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) return false;
    if (!tail.empty() && std::fwrite(tail.data(), 1, tail.size(), f) != tail.size()) return false;
    return std::fflush(f) == 0;
}

}  // namespace

void copyBounded(char* dst, const char* src, int size) {
    if (!dst || size <= 0) return;
    if (!src) src = "";
    std::size_t n = std::strlen(src);
    if (n > static_cast<std::size_t>(size - 1)) n = static_cast<std::size_t>(size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

long filelength(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

const char* FindSectionHeader(const char* text, const char* section) {
    if (!text || !section) return nullptr;
    const std::size_t sectionLength = std::strlen(section);
    if (sectionLength > kMaxSectionLength || std::strlen(text) < sectionLength) return nullptr;
    const std::string header = "[" + std::string(section) + "]";

    const char* from = text;
    while (const char* hit = std::strstr(from, header.c_str())) {
        bool ok = true;
        for (const char* q = hit; q > text && q[-1] != '\n'; --q) {
            if (!isWhite(q[-1])) {
                ok = false;
                break;
            }
        }
        if (ok) {
            // Blanks may follow up to the line feed, the end or a comment.
            const char* r = hit + header.size();
            while (*r && *r != '\n' && *r != ';' && isWhite(*r)) ++r;
            if (*r == '\0' || *r == '\n' || *r == ';') return hit;
        }
        const char* lf = std::strchr(hit, '\n');
        if (!lf) return nullptr;
        from = lf;
    }
    return nullptr;
}

void FindEntryValue(const char* start, const char* key, char* out, int size) {
    if (!start || !key || !out || size <= 0) return;
    if (std::strlen(key) > kMaxKeyLength) return;
    const char* line = findEntryLine(start, key, nullptr);
    if (!line) return;

    const char* value = line + std::strlen(key) + 1;
    const bool quoted = *value == '"';
    if (quoted) ++value;
    std::size_t n = 0;
    while (value[n] && value[n] != '\n' && n < static_cast<std::size_t>(size - 1)) ++n;
    if (n == 0) return;
    if (quoted && value[n - 1] == '"') --n;
    std::memcpy(out, value, n);
    out[n] = '\0';
}

int GetPrivateProfileString(const char* section, const char* key, const char* def, char* out,
                            int size, const char* path) {
    if (!out || size <= 0) return 0;
    copyBounded(out, def, size);
    if (!path) return 0;
    File f(std::fopen(path, "rb"));
    if (!f.get()) return 0;
    std::string text;
    if (!readAll(f.get(), text)) return 0;

    const char* header = FindSectionHeader(text.c_str(), section);
    if (header) {
        const char* lf = std::strchr(header, '\n');
        if (lf) FindEntryValue(lf, key, out, size);
    }
    return static_cast<int>(std::strlen(out));
}

int GetPrivateProfileInt(const char* section, const char* key, int def, const char* path) {
    char text[kIntTextSize];
    if (GetPrivateProfileString(section, key, "", text, sizeof text, path) == 0) return def;
    return static_cast<int>(std::strtol(text, nullptr, 0));
}

int WritePrivateProfileString(const char* section, const char* key, const char* value,
                              const char* path) {
    if (!section || !key || !value || !path) return 0;
    if (std::strlen(section) > kMaxSectionLength || std::strlen(key) > kMaxKeyLength) return 0;

    FILE* raw = std::fopen(path, "r+b");
    if (!raw) raw = std::fopen(path, "wb");
    File f(raw);
    if (!f.get()) return 0;
    std::string content;
    if (!readAll(f.get(), content)) return 0;

    const std::string entry = std::string(key) + "=" + value;
    const char* text = content.c_str();
    // Reads see the text up to a NUL byte; so does the write, which keeps the rest unchanged
    // after what it writes.
    const std::size_t visible = std::strlen(text);
    const bool endsInLineFeed = visible == 0 || text[visible - 1] == '\n';
    const char* header = visible == 0 ? nullptr : FindSectionHeader(text, section);

    std::size_t offset = 0;
    std::string tail;
    if (!header) {
        offset = visible;
        if (!endsInLineFeed) tail = "\n";
        tail += "[" + std::string(section) + "]\n" + entry + "\n" + content.substr(visible);
    } else {
        // A header on the last line without a line feed: the section is empty and ends there.
        const char* bodyStart = std::strchr(header, '\n');
        const char* stop = text + visible;
        const char* line = bodyStart ? findEntryLine(bodyStart, key, &stop) : nullptr;
        if (line) {
            const char* oldValue = line + std::strlen(key) + 1;
            const char* lineEnd = std::strpbrk(oldValue, "\r\n");
            const std::size_t restPos = lineEnd ? lineEnd - text : visible;
            offset = static_cast<std::size_t>(line - text);
            tail = entry + content.substr(restPos);
        } else {
            offset = static_cast<std::size_t>(stop - text);
            if (offset == visible && !endsInLineFeed) tail = "\n";
            tail += entry + "\n" + content.substr(offset);
        }
    }
    if (!rewriteFrom(f.get(), offset, tail)) return 0;
    return f.close() ? 1 : 0;
}
