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
constexpr char kKey[] = "key";        // the package's file name
constexpr char kKeyabs[] = "keyabs";  // its folder, ending in "/"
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

// The manifest's file name of a package, by its whole name's ending as the catalog script names
// it: "NAME.rpm.tar.gz" -> "NAME.xml", "NAME.rpm" -> "NAME.rpm.xml", "NAME.vlexe" ->
// "NAME.vlexe.xml"; any other name is its own.
std::string catalogManifestName(const std::string& package);
// True for a name that may stand for a file of one folder: not empty, no "/", no NUL, and not
// "." or "..". Any other byte leaves the path where it is.
bool isPlainCatalogName(const std::string& name);
