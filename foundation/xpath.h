// XPath queries over XML files or DOM documents through Xalan. Every evaluation parses the file
// afresh (without external entities) and runs alone in the whole system under the named lock
// "EVAL_LOCK", so any thread may call it.
#pragma once

#include <memory>
#include <string>
#include <vector>
#include <xercesc/dom/DOMDocument.hpp>

#include "foundation/ustring.h"

namespace XPathNames {
constexpr const char kEvalLock[] = "EVAL_LOCK";
}

// The non-empty string values of what expression selects from the first node contextPath selects
// in the file: an element gives its first child's text (when that child is text), attributes,
// text, CDATA, comments and processing instructions their value; a number, string or boolean
// result its XPath string. Errors of any kind give the values collected so far (usually none).
// Throws OsUtil::Exception only when the lock cannot be taken.
std::vector<std::string> evaluateXPath(const std::string& expression, const uString& filePath,
                                       const std::string& contextPath);

// The first value of evaluateXPath, or "". With an empty filePath the document is written to a
// temporary file in the agent's temporary directory and evaluated from there.
std::string getXPathValue(xercesc::DOMDocument* doc, const std::string& expression,
                          const uString& filePath, const std::string& contextPath);

// Queries over a DOM document as evaluateXPath sees the file saveDocument would write for it,
// without the file: the document is serialised the same way and parsed once, and every query
// runs on that copy (later changes of the document are not seen). A document the writer cannot
// serialise is reported as saveDocument reports it (message 971) and answers nothing. Parsing and
// each query hold "EVAL_LOCK". Not shared between threads; the document may go first.
class XPathSnapshot {
public:
    explicit XPathSnapshot(xercesc::DOMDocument* doc);
    ~XPathSnapshot();
    XPathSnapshot(const XPathSnapshot&) = delete;
    XPathSnapshot& operator=(const XPathSnapshot&) = delete;

    // False when there was no document or the writer failed.
    bool serialised() const;
    // As evaluateXPath over the saved file.
    std::vector<std::string> values(const std::string& expression,
                                    const std::string& contextPath = "/");
    // The first of values, or "".
    std::string value(const std::string& expression, const std::string& contextPath = "/");

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};
