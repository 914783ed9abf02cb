/*
 * Builds a base path for one resource kind under the configuration directory, lists the language,
 * fallback-language and plain folders for a file below it, and returns the first that opens for
 * reading. The constructor fixes the base once; resolve stores its answer in path, so getPath
 * reflects only the latest resolve. The four kinds are instantiated here, which the header's
 * extern declarations rely on.
 */
#include "agent/core/localizablepath.h"

#include <fcntl.h>
#include <unistd.h>

#include "agent/core/dispatchconst.h"
#include "foundation/paths.h"

namespace {

constexpr const char* kindWord(LocalizableKind kind) {
    return kind == XML_FILE ? "xml" : kind == XSL_FILE ? "xsl" : kind == HTML_FILE ? "htm" : "help";
}

bool opensForReading(const uString& path) {
    // O_CLOEXEC keeps the probe descriptor out of any child started meanwhile; the file is closed
    // at once because only readability is tested.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

template <LocalizableKind K>
LocalizablePath<K>::LocalizablePath(const uString& directory) : base(OsUtil::getEtcDir()) {
    // An empty directory skips this block, so the kind word is appended straight to the
    // configuration directory; otherwise a trailing backslash becomes "/" and a missing separator
    // is added, e.g. "pages\" and "pages" both give "pages/" and then "xml" for XML_FILE.
    if (!directory.isEmpty()) {
        base += directory;
        const std::string& b = base.str();
        if (!b.empty() && b.back() == '\\') {
            base = uString(b.substr(0, b.size() - 1) + "/");
        } else if (b.empty() || b.back() != '/') {
            base += uString("/");
        }
    }
    base += uString(kindWord(K));
}

template <LocalizableKind K>
std::vector<uString> LocalizablePath<K>::candidates(const uString& language,
                                                    const uString& file) const {
    std::vector<uString> paths{
        base + uString(".") + language + uString("/") + file,
        base + uString(".") + uString(Dispatch::kFallbackLanguage) + uString("/") + file,
        base + uString("/") + file,
    };
    // The fallback language's folder is tried once when it is the language asked for.
    if (paths[1] == paths[0]) paths.erase(paths.begin() + 1);
    return paths;
}

template <LocalizableKind K>
uString LocalizablePath<K>::resolve(const uString& language, const uString& file) {
    path = firstReadable(candidates(language, file));
    return path;
}

uString firstReadable(const std::vector<uString>& paths) {
    for (const uString& candidate : paths)
        if (opensForReading(candidate)) return candidate;
    return uString();
}

template class LocalizablePath<XML_FILE>;
template class LocalizablePath<XSL_FILE>;
template class LocalizablePath<HTML_FILE>;
template class LocalizablePath<HELP_FILE>;
