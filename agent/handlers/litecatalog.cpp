/*
 * Reads the catalog once, when the object is made, and answers every lookup from that parsed
 * document, so an existing object never sees later changes to the file. packageValue walks only
 * the root's direct children, matching both the tag and the key attribute. The two free functions
 * work on names alone and touch no file.
 */
#include "agent/handlers/litecatalog.h"

#include <xercesc/dom/DOM.hpp>

#include "agent/handlers/literepository.h"

namespace {

// A null attribute pointer becomes "", which the lookup treats like an empty value.
std::string utf8(const XMLCh* text) { return text ? Xml::fromXmlCh(text).str() : std::string(); }

}  // namespace

LiteCatalog::LiteCatalog()
    : document_(Xml::readOutsideXmlFile(liteCatalogPath(), Xml::OutsideSource::kPeer)) {}

std::string LiteCatalog::packageValue(const std::string& key, const char* attribute) const {
    if (!document_) return std::string();
    const xercesc::DOMElement* root = document_.root();
    const std::u16string rootName = Xml::toXmlCh(uString(LiteCatalogNames::kRoot));
    // A document whose root has another name answers "" for every key, as a missing catalog does.
    if (!root || !xercesc::XMLString::equals(root->getTagName(), rootName.c_str()))
        return std::string();
    // Compared as the parser's text; a key that is not UTF-8 names no entry (the catalog's
    // keys are XML text).
    const std::u16string wanted = Xml::toXmlCh(uString(key));
    if (Xml::fromXmlCh(wanted.c_str(), wanted.size()).str() != key) return std::string();
    const std::u16string entryName = Xml::toXmlCh(uString(LiteCatalogNames::kPackage));
    const std::u16string keyName = Xml::toXmlCh(uString(LiteCatalogNames::kKey));
    const std::u16string valueName = Xml::toXmlCh(uString(attribute));
    for (const xercesc::DOMElement* entry = root->getFirstElementChild(); entry;
         entry = entry->getNextElementSibling()) {
        if (!xercesc::XMLString::equals(entry->getTagName(), entryName.c_str()) ||
            !xercesc::XMLString::equals(entry->getAttribute(keyName.c_str()), wanted.c_str()))
            continue;
        const std::string value = utf8(entry->getAttribute(valueName.c_str()));
        if (!value.empty()) return value;
    }
    return std::string();
}

std::string catalogManifestName(const std::string& package) {
    const auto endsWith = [&](const std::string& ending) {
        return package.size() >= ending.size() &&
               package.compare(package.size() - ending.size(), ending.size(), ending) == 0;
    };
    // Dropping ten bytes keeps the dot: "pkg.rpm.tar.gz" (14 bytes) becomes "pkg." and then
    // "pkg.xml".
    if (endsWith(".rpm.tar.gz")) return package.substr(0, package.size() - 10) + "xml";
    if (endsWith(".rpm") || endsWith(".vlexe")) return package + ".xml";
    return package;
}

bool isPlainCatalogName(const std::string& name) {
    // The NUL test is needed because a std::string can hold embedded NULs, which a C path call
    // would cut short.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}
