/*
 * Parses page templates and turns an XSLT transform's output into an HTML reply for a request
 * handler. parseTemplate leaves each parser in the caller's list, since the returned document
 * belongs to that parser. renderDocument and renderFile share finish, which sends the page or the
 * render-failed message page.
 */
#include "agent/handlers/pagesupport.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "agent/handlers/handlerconst.h"

namespace PageSupport {

// The end pointer is ignored, so "25abc" gives 25 and "abc" gives 0.
long leadingNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

xercesc::DOMDocument* parseTemplate(const uString& path,
                                    std::list<smartPtr<xercesc::XercesDOMParser, 0>>& keep) {
    if (path.isEmpty()) throw std::runtime_error("page template not found");
    smartPtr<xercesc::XercesDOMParser, 0> parser(new xercesc::XercesDOMParser());
    Xml::ownFileParser(*parser.get());
    parser->setValidationScheme(xercesc::XercesDOMParser::Val_Auto);
    parser->setCreateEntityReferenceNodes(false);
    parser->parse(path.c_str());
    xercesc::DOMDocument* doc = parser->getDocument();
    if (parser->getErrorCount() != 0 || !doc || !doc->getDocumentElement())
        throw std::runtime_error("page template not well-formed: " + path.str());
    // The parser is kept only after the document passed its checks; releasing it would free the
    // returned document.
    keep.push_back(parser);
    return doc;
}

void sendPage(RequestHandler& handler, const std::string& page) {
    handler.SendResponse(kContentTypeHtml.c_str(), page.c_str(),
                         static_cast<std::uint32_t>(page.size()), true);
}

namespace {

bool finish(RequestHandler& handler, bool ok, const std::ostringstream& out) {
    if (ok) {
        sendPage(handler, out.str());
        return true;
    }
    handler.ShowMessage(PageConst::kMsgRenderFailed, uString(), uString(), uString());
    return false;
}

}  // namespace

bool renderDocument(RequestHandler& handler, XSLTTransform& transform, xercesc::DOMDocument* doc) {
    std::ostringstream out;
    // An empty stylesheet fails without running the transform, and partial output from a failed
    // transform is never sent.
    const bool ok = !transform.stylesheet().isEmpty() && transform.applyTransform(doc, &out);
    return finish(handler, ok, out);
}

bool renderFile(RequestHandler& handler, XSLTTransform& transform, const std::string& path) {
    std::ostringstream out;
    const bool ok = !transform.stylesheet().isEmpty() && transform.applyTransform(path, &out);
    return finish(handler, ok, out);
}

}  // namespace PageSupport
