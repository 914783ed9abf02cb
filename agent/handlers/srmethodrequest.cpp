#include "agent/handlers/srmethodrequest.h"

#include <string>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "foundation/paths.h"
#include "foundation/strutil.h"
#include "foundation/xmlplatform.h"

SRMethodRequest::SRMethodRequest(CEcb* ecb) {
    if (!ecb || !ecb->lpbData || ecb->cbAvailable == 0) return;
    Xml::XercesScope xerces;
    xercesc::XercesDOMParser parser;
    Xml::secureParser(parser);
    parser.setValidationScheme(xercesc::XercesDOMParser::Val_Auto);
    parser.setDoNamespaces(true);
    xercesc::MemBufInputSource source(ecb->lpbData, ecb->cbAvailable, SRMethod::kSystemId);
    try {
        parser.parse(source);
    } catch (...) {
        return;
    }
    if (parser.getErrorCount() != 0 || !parser.getDocument()) return;
    const xercesc::DOMElement* root = parser.getDocument()->getDocumentElement();
    if (root) name = Xml::fromXmlCh(root->getAttribute(u"name"));
}

int SRMethodRequest::Process(CEcb* ecb) {
    if (stricmp(name.c_str(), SRMethod::kGetVersion) == 0) {
        const std::string reply =
            "<method name=\"SRGetVersion\" type=\"response\">"
            "<output result=\"1\"><version>" +
            OsUtil::getVersion().str() + "</version></output></method>";
        ecb->SendResponse(kContentTypeXml.c_str(), reply.data(),
                          static_cast<std::uint32_t>(reply.size()), true);
        return 1;
    }
    if (stricmp(name.c_str(), SRMethod::kExtendInventory) == 0) {
        // The extension through the outside catalog programs is not part of the agent yet.
        ecb->dwHttpStatusCode = 500;
        return 1;
    }
    return 0;
}
