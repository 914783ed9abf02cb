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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

template <LocalizableKind K>
LocalizablePath<K>::LocalizablePath(const uString& directory) : base(OsUtil::getEtcDir()) {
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
uString LocalizablePath<K>::resolve(const uString& language, const uString& file) {
    const uString candidates[] = {
        base + uString(".") + language + uString("/") + file,
        base + uString(".") + uString(Dispatch::kFallbackLanguage) + uString("/") + file,
        base + uString("/") + file,
    };
    path = uString();
    for (const uString& candidate : candidates) {
        // The fallback language's folder is tried once when it is the language asked for.
        if (&candidate == &candidates[1] && candidate == candidates[0]) continue;
        if (opensForReading(candidate)) {
            path = candidate;
            break;
        }
    }
    return path;
}

template class LocalizablePath<XML_FILE>;
template class LocalizablePath<XSL_FILE>;
template class LocalizablePath<HTML_FILE>;
template class LocalizablePath<HELP_FILE>;
