// Serialisation of a Xerces DOM document to a stream (no XML declaration, no indentation), the
// file writer saveDocument, and element lookup by a slash-separated path of names. A DomWriter
// serves one write at a time; create one per serialisation. Xerces must be started.
#pragma once

#include <memory>
#include <ostream>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/XMLFormatter.hpp>

#include "foundation/ustring.h"

// The stream target of the formatter: bytes go unchanged to the stream (not owned).
class DOMPrintFormatTarget : public xercesc::XMLFormatTarget {
public:
    DOMPrintFormatTarget();
    explicit DOMPrintFormatTarget(std::ostream* stream);
    ~DOMPrintFormatTarget() override = default;

    void writeChars(const XMLByte* const toWrite, const XMLSize_t count,
                    xercesc::XMLFormatter* const formatter) override;

private:
    std::ostream* stream_;
};

class DomWriter {
public:
    DomWriter();  // writes to standard output
    explicit DomWriter(std::ostream* out);
    ~DomWriter();
    DomWriter(const DomWriter&) = delete;
    DomWriter& operator=(const DomWriter&) = delete;

    // Writes the whole document. The encoding (null or empty: "UTF-8") yields to the one the
    // document declares. False when Xerces stopped the write; GetErrorText tells why, and what
    // was written stays in the stream.
    bool Write(xercesc::DOMDocument* doc, const XMLCh* encoding);
    // Writes one node and its descendants; only from inside Write.
    void WriteNode(const xercesc::DOMNode* node);
    const uString& GetErrorText() const { return errorText_; }

private:
    uString errorText_;
    std::unique_ptr<XMLCh[]> encoding_;                 // only while a write runs
    std::unique_ptr<xercesc::XMLFormatter> formatter_;  // only while a write runs
    std::ostream* out_;                                 // not owned
};

// The element at the end of path ("a/b/c"; a leading or trailing slash changes nothing, names
// compare without regard to case), or null.
xercesc::DOMElement* findNode(xercesc::DOMDocument* doc, const uString& path);
// The first element named by the last component in each of the children of the element the
// other components reach, and in each of its following siblings. A one-component path gives
// the document element when its name matches.
std::vector<xercesc::DOMElement*> findNodes(xercesc::DOMDocument* doc, const uString& path);
// The first element of findNodes whose first text child equals value, ignoring case; or null.
xercesc::DOMElement* findNodeWithText(xercesc::DOMDocument* doc, const uString& path,
                                      const uString& value);

// Writes the document as UTF-8 (unless it declares another encoding) to a temporary file
// beside path and renames it over path once complete, so a failed write leaves any old file
// as it was. False when the file cannot be written; a serialisation failure is also logged.
bool saveDocument(const uString& path, xercesc::DOMDocument* doc);
