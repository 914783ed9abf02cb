// The lite repository's catalog ("dtxsrcatalog.xml") as the catalog script wrote it, read
// through the one outside-XML reader (the script lists a folder other users may fill). Package
// entries are found by comparing their file names in code: a requested name never becomes part
// of an expression. One object per request; not shared between threads.
#pragma once

#include <string>

#include "foundation/outsidexml.h"
#include "foundation/xmlplatform.h"

namespace LiteCatalogNames {
constexpr char kRoot[] = "dtxsrcatalog";
constexpr char kPackage[] = "dtx_package";
constexpr char kKey[] = "key";            // the package's file name
constexpr char kKeyabs[] = "keyabs";      // its folder, ending in "/"
constexpr char kManifest[] = "manifest";  // its manifest's file name in the catalog directory
}  // namespace LiteCatalogNames

class LiteCatalog {
public:
    // Reads the catalog of the catalog directory; ok() is false when it is missing or cannot
    // be read (also while the monitor replaces it: the script renames the new one into place).
    LiteCatalog();
    LiteCatalog(const LiteCatalog&) = delete;
    LiteCatalog& operator=(const LiteCatalog&) = delete;

    bool ok() const { return static_cast<bool>(document_); }
    // The first non-empty value of the attribute, in document order, of the catalog's package
    // entries (children of its root) whose key is exactly `key`; "" when there is none.
    std::string packageValue(const std::string& key, const char* attribute) const;

private:
    Xml::XercesScope xerces_;  // outlives the document
    Xml::OutsideDocument document_;
};

// True for a name that may stand for a file of one folder: not empty, no "/", no NUL, and not
// "." or "..". Any other byte leaves the path where it is.
bool isPlainCatalogName(const std::string& name);
