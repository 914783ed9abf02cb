// Helpers shared by the page handlers: reading numbers from request texts, parsing a page
// template, and sending a rendered page (or the message page of a failed rendering). Stateless;
// safe on any request thread.
#pragma once

#include <ostream>
#include <string>
#include <xercesc/dom/DOMDocument.hpp>

#include "agent/core/requesthandler.h"
#include "foundation/xslt.h"

namespace PageSupport {

// The decimal number at the start of a text: optional white space and sign, then the digits
// up to the first other character; 0 when there are none.
long leadingNumber(const std::string& text);

// Parses an installed page template into a document kept by the handler's parser list.
// Throws std::runtime_error when the file is missing or not well-formed.
xercesc::DOMDocument* parseTemplate(const uString& path,
                                    std::list<smartPtr<xercesc::XercesDOMParser, 0>>& keep);

// Sends a rendered page as "text/html" with the no-cache header.
void sendPage(RequestHandler& handler, const std::string& page);

// Renders the document (or file) through the transform and sends it; on failure answers with
// the message page of message 971. True when the page went out.
bool renderDocument(RequestHandler& handler, XSLTTransform& transform, xercesc::DOMDocument* doc);
bool renderFile(RequestHandler& handler, XSLTTransform& transform, const std::string& path);

}  // namespace PageSupport
