#include "foundation/xpath.h"

#include <sstream>
#include <xalanc/DOMSupport/XalanDocumentPrefixResolver.hpp>
#include <xalanc/XPath/XObject.hpp>
#include <xalanc/XPath/XPath.hpp>
#include <xalanc/XPath/XPathConstructionContextDefault.hpp>
#include <xalanc/XPath/XPathEvaluator.hpp>
#include <xalanc/XPath/XPathProcessorImpl.hpp>
#include <xalanc/XalanDOM/XalanNode.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeDOMSupport.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>

#include "foundation/domwriter.h"
#include "foundation/namedlock.h"
#include "foundation/paths.h"
#include "foundation/xmlplatform.h"

using xalanc::XalanNode;

namespace {
constexpr int kMsgSerialisationFailed = 971;  // as saveDocument reports a writer failure
}  // namespace

namespace {

// The value a selected node contributes, empty for kinds that give none.
uString nodeValue(const XalanNode* node) {
    switch (node->getNodeType()) {
        case XalanNode::ELEMENT_NODE: {
            const XalanNode* first = node->getFirstChild();
            if (first && first->getNodeType() == XalanNode::TEXT_NODE) {
                return Xml::fromXmlCh(first->getNodeValue().c_str(),
                                      first->getNodeValue().length());
            }
            return uString();
        }
        case XalanNode::ATTRIBUTE_NODE:
        case XalanNode::TEXT_NODE:
        case XalanNode::CDATA_SECTION_NODE:
        case XalanNode::PROCESSING_INSTRUCTION_NODE:
        case XalanNode::COMMENT_NODE:
            return Xml::fromXmlCh(node->getNodeValue().c_str(), node->getNodeValue().length());
        default:
            return uString();
    }
}

// Errors give an empty answer and no report (see evaluateXPath), so the parser's and the XPath
// compiler's own messages, which Xalan would print on standard error, are dropped.
class SilentErrorHandler : public xercesc::ErrorHandler {
public:
    void warning(const xercesc::SAXParseException&) override {}
    void error(const xercesc::SAXParseException&) override {}
    void fatalError(const xercesc::SAXParseException& e) override { throw e; }
    void resetErrors() override {}
};

class SilentConstructionContext : public xalanc::XPathConstructionContextDefault {
public:
    void problem(eSource, eClassification, const xalanc::XalanDOMString&, const xercesc::Locator*,
                 const XalanNode*) override {}
    void problem(eSource, eClassification, const xalanc::XalanDOMString&,
                 const XalanNode*) override {}
};

// The values of expression over the first node contextPath selects in the parsed document.
void evaluateOn(xalanc::XalanSourceTreeDOMSupport& support, xalanc::XalanDocument* doc,
                const std::string& expression, const std::string& contextPath,
                std::vector<std::string>& values) {
    const std::u16string expr16 = Xml::toXmlCh(uString(expression));
    const std::u16string context16 = Xml::toXmlCh(uString(contextPath));
    xalanc::XalanDocumentPrefixResolver resolver(doc);
    xalanc::XPathEvaluator evaluator;
    // Compiled here, as the evaluator would, but with the silent context, which holds the
    // texts of both expressions until they are done with; a bad expression throws.
    SilentConstructionContext compiling;
    xalanc::XPathProcessorImpl processor;
    xalanc::XPath contextXPath(xalanc::XalanMemMgrs::getDefaultXercesMemMgr());
    processor.initXPath(contextXPath, compiling, xalanc::XalanDOMString(context16.c_str()),
                        resolver);
    XalanNode* context = evaluator.selectSingleNode(support, doc, contextXPath, resolver);
    if (!context) return;
    xalanc::XPath xpath(xalanc::XalanMemMgrs::getDefaultXercesMemMgr());
    processor.initXPath(xpath, compiling, xalanc::XalanDOMString(expr16.c_str()), resolver);
    const xalanc::XObjectPtr result = evaluator.evaluate(support, context, xpath, resolver);
    if (result.null()) return;
    if (result->getType() == xalanc::XObject::eTypeNodeSet) {
        const xalanc::NodeRefListBase& nodes = result->nodeset();
        for (xalanc::NodeRefListBase::size_type i = 0; i < nodes.getLength(); ++i) {
            uString v = nodeValue(nodes.item(i));
            if (!v.isEmpty()) values.push_back(v.str());
        }
    } else {
        const xalanc::XalanDOMString& s = result->str();
        uString v = Xml::fromXmlCh(s.c_str(), s.length());
        if (!v.isEmpty()) values.push_back(v.str());
    }
}

void evaluateLocked(const std::string& expression, const uString& filePath,
                    const std::string& contextPath, std::vector<std::string>& values) {
    const std::u16string path16 = Xml::toXmlCh(filePath);

    Xml::XalanScope libraries;
    xalanc::XalanSourceTreeDOMSupport support;
    Xml::SafeSourceTreeLiaison liaison(support);
    SilentErrorHandler errors;
    liaison.setErrorHandler(&errors);
    support.setParserLiaison(&liaison);
    xercesc::LocalFileInputSource input(path16.c_str());
    xalanc::XalanDocument* doc = liaison.parseXMLStream(input);
    if (!doc) return;
    evaluateOn(support, doc, expression, contextPath, values);
}

}  // namespace

std::vector<std::string> evaluateXPath(const std::string& expression, const uString& filePath,
                                       const std::string& contextPath) {
    OsUtil::registerNamedLock(XPathNames::kEvalLock);
    OsUtil::NamedLock lock(XPathNames::kEvalLock);
    std::vector<std::string> values;
    try {
        evaluateLocked(expression, filePath, contextPath, values);
    } catch (...) {
        // A bad file, document or expression gives what was collected; by design nothing is
        // logged here (callers treat an empty answer as "not there").
    }
    return values;
}

std::string getXPathValue(xercesc::DOMDocument* doc, const std::string& expression,
                          const uString& filePath, const std::string& contextPath) {
    std::vector<std::string> values;
    if (!filePath.isEmpty()) {
        values = evaluateXPath(expression, filePath, contextPath);
    } else if (doc) {
        OsUtil::TempFile temp;
        if (!temp.path.isEmpty() && saveDocument(temp.path, doc)) {
            values = evaluateXPath(expression, temp.path, contextPath);
        }
    }
    return values.empty() ? std::string() : values.front();
}

// The libraries stay started, and the parsed copy with its liaison lives, as long as the
// snapshot; members are destroyed in reverse, the document with the liaison before the scope.
struct XPathSnapshot::Parts {
    Xml::XalanScope libraries;
    xalanc::XalanSourceTreeDOMSupport support;
    SilentErrorHandler errors;
    Xml::SafeSourceTreeLiaison liaison{support};
    xalanc::XalanDocument* copy = nullptr;  // owned by the liaison
    bool serialised = false;
};

XPathSnapshot::XPathSnapshot(xercesc::DOMDocument* doc) : parts_(new Parts) {
    if (!doc) return;
    // The bytes saveDocument would write for the document.
    std::ostringstream text;
    DomWriter writer(&text);
    if (!writer.Write(doc, u"UTF-8")) {
        Xml::reportToLog(kMsgSerialisationFailed, writer.GetErrorText());
        return;
    }
    parts_->serialised = true;
    const std::string bytes = text.str();
    parts_->liaison.setErrorHandler(&parts_->errors);
    parts_->support.setParserLiaison(&parts_->liaison);
    OsUtil::registerNamedLock(XPathNames::kEvalLock);
    OsUtil::NamedLock lock(XPathNames::kEvalLock);
    try {
        xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(bytes.data()),
                                         bytes.size(), u"snapshot");
        parts_->copy = parts_->liaison.parseXMLStream(input);
    } catch (...) {
        // A copy that does not parse answers every query with nothing, as its file would.
        parts_->copy = nullptr;
    }
}

XPathSnapshot::~XPathSnapshot() = default;

bool XPathSnapshot::serialised() const { return parts_->serialised; }

std::vector<std::string> XPathSnapshot::values(const std::string& expression,
                                               const std::string& contextPath) {
    std::vector<std::string> found;
    if (!parts_->copy) return found;
    OsUtil::NamedLock lock(XPathNames::kEvalLock);
    try {
        evaluateOn(parts_->support, parts_->copy, expression, contextPath, found);
    } catch (...) {
        // As evaluateXPath: what was collected, nothing logged.
    }
    return found;
}

std::string XPathSnapshot::value(const std::string& expression, const std::string& contextPath) {
    const std::vector<std::string> found = values(expression, contextPath);
    return found.empty() ? std::string() : found.front();
}
