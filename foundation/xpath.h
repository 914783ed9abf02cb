// XPath queries over XML files or DOM documents through Xalan. Every evaluation parses the file
// afresh (without external entities) and runs alone in the whole system under the named lock
// "EVAL_LOCK", so any thread may call it.
#pragma once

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
