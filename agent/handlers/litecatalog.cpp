#include "agent/handlers/litecatalog.h"

#include <xercesc/dom/DOM.hpp>

#include "agent/handlers/literepository.h"

namespace {

std::string utf8(const XMLCh* text) { return text ? Xml::fromXmlCh(text).str() : std::string(); }

}  // namespace

LiteCatalog::LiteCatalog()
    : document_(Xml::readOutsideXmlFile(liteCatalogPath(), Xml::OutsideSource::kPeer)) {}

std::string LiteCatalog::packageValue(const std::string& key, const char* attribute) const {
    if (!document_) return std::string();
    const xercesc::DOMElement* root = document_.root();
    if (!root || utf8(root->getTagName()) != LiteCatalogNames::kRoot) return std::string();
    const std::u16string keyName = Xml::toXmlCh(uString(LiteCatalogNames::kKey));
    const std::u16string valueName = Xml::toXmlCh(uString(attribute));
    for (const xercesc::DOMElement* entry = root->getFirstElementChild(); entry;
         entry = entry->getNextElementSibling()) {
        if (utf8(entry->getTagName()) != LiteCatalogNames::kPackage) continue;
        if (utf8(entry->getAttribute(keyName.c_str())) != key) continue;
        const std::string value = utf8(entry->getAttribute(valueName.c_str()));
        if (!value.empty()) return value;
    }
    return std::string();
}

bool isPlainCatalogName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}
