// LocalizablePath<K>: the language-resolved path of an installed page resource of kind K
// below the configuration directory: "<dir>/<word>.<lang>/", then "<word>.en/", then
// "<word>/" (the help pages lie in "help"). A plain value for one look-up; keeps nothing between
// requests.
#pragma once

#include <vector>

#include "foundation/ustring.h"

enum LocalizableKind { XML_FILE, XSL_FILE, HTML_FILE, HELP_FILE };

template <LocalizableKind K>
class LocalizablePath {
public:
    // The resource directory of the kind inside `directory` of the configuration directory.
    explicit LocalizablePath(const uString& directory);
    virtual ~LocalizablePath() = default;

    // The first of the three variants of `file` that opens for reading; "" when none does.
    uString resolve(const uString& language, const uString& file);
    // The variants resolve tries, in its order.
    std::vector<uString> candidates(const uString& language, const uString& file) const;

    const uString& getBase() const { return base; }
    const uString& getPath() const { return path; }

private:
    uString base;
    uString path;
};

// The first of the paths that opens for reading; "" when none does.
uString firstReadable(const std::vector<uString>& paths);

extern template class LocalizablePath<XML_FILE>;
extern template class LocalizablePath<XSL_FILE>;
extern template class LocalizablePath<HTML_FILE>;
extern template class LocalizablePath<HELP_FILE>;
