// Process-wide start and stop of the XML libraries, and the parser settings for XML that comes
// from outside. Xerces and Xalan are started once per process however often they are asked
// for: every start is counted, the last stop terminates them, Xalan always before Xerces.
// All functions are safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <xalanc/XalanSourceTree/XalanSourceTreeParserLiaison.hpp>
#include <xalanc/XercesParserLiaison/XercesParserLiaison.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/EntityResolver.hpp>

#include "foundation/ustring.h"

namespace Xml {

// Counted start of Xerces; throws the XMLException of XMLPlatformUtils::Initialize.
void startXerces();
// Counted stop; the last one terminates Xerces. No effect when nothing is started.
void stopXerces();

// Counted start of Xalan (transformer and XPath evaluator), holding one Xerces start of its
// own so that Xerces outlives it. Throws what Xalan's initialisation throws.
void startXalan();
// Counted stop; the last one terminates Xalan and releases its Xerces start.
void stopXalan();

// Drops the idle parsers (of each kind) and transformers kept beyond `keep`, while the
// libraries are started; nothing when they are not. For when fewer threads remain to use them.
void trimIdleXmlObjects(std::size_t keep);

// Scope forms of the counted starts.
class XercesScope {
public:
    XercesScope() { startXerces(); }
    ~XercesScope() { stopXerces(); }
    XercesScope(const XercesScope&) = delete;
    XercesScope& operator=(const XercesScope&) = delete;
};

class XalanScope {
public:
    XalanScope() { startXalan(); }
    ~XalanScope() { stopXalan(); }
    XalanScope(const XalanScope&) = delete;
    XalanScope& operator=(const XalanScope&) = delete;
};

// Sets a DOM parser up for a file the agent wrote itself: its settings, its log, its caches of
// its own inventory, its ignore list, the message table and the page templates it ships. Nothing
// external is loaded and entity expansion is limited, but no bound of the one reader holds
// (outsidexml.h): these files are written only through the agent's own writers, in folders only
// root may write, so their size and shape are the agent's. XML that a caller, a repository or
// another process could have written is outside XML: read it with Xml::readOutsideXml.
void ownFileParser(xercesc::XercesDOMParser& parser);

// Refuses every external entity and DTD by answering it with empty text.
class NoExternalEntities : public xercesc::EntityResolver {
public:
    xercesc::InputSource* resolveEntity(const XMLCh* publicId, const XMLCh* systemId) override;
};

// Xalan's source-tree parser with the same settings as ownFileParser. Its destructor allocates
// nothing that its construction did not (see primeLiaison), so memory that runs out while a
// document is parsed cannot end the process as the parse unwinds.
class SafeSourceTreeLiaison : public xalanc::XalanSourceTreeParserLiaison {
public:
    explicit SafeSourceTreeLiaison(xalanc::XalanSourceTreeDOMSupport& support);

protected:
    xercesc::SAX2XMLReaderImpl* createReader() override;
};

// A liaison's document maps allocate their list heads on their first walk, which its destructor
// makes (reset): walked here at construction, where a failed allocation is an ordinary exception,
// instead of first in a destructor, out of which it would end the process.
void primeLiaison(xalanc::XercesParserLiaison& liaison);

// Text conversions between uString and 16-bit parser text; characters beyond the 16-bit
// range travel as surrogate pairs both ways.
std::u16string toXmlCh(const uString& text);
uString fromXmlCh(const XMLCh* text);
uString fromXmlCh(const XMLCh* text, std::size_t length);

// Writes one failure of the XML layer to the process event log (a data event with the id); to
// standard error where the log cannot take it, unless memory ran out (said where the request
// ends, once a run: foundation/memoryreserve.h).
void reportToLog(int msgId, const uString& data);

}  // namespace Xml
