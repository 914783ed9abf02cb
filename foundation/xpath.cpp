#include "foundation/xpath.h"

#include <xalanc/DOMSupport/XalanDocumentPrefixResolver.hpp>
#include <xalanc/XPath/XObject.hpp>
#include <xalanc/XPath/XPathEvaluator.hpp>
#include <xalanc/XalanDOM/XalanNode.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeDOMSupport.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>

#include "foundation/domwriter.h"
#include "foundation/namedlock.h"
#include "foundation/paths.h"
#include "foundation/xmlplatform.h"

using xalanc::XalanNode;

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

void evaluateLocked(const std::string& expression, const uString& filePath,
                    const std::string& contextPath, std::vector<std::string>& values) {
    const std::u16string expr16 = Xml::toXmlCh(uString(expression));
    const std::u16string context16 = Xml::toXmlCh(uString(contextPath));
    const std::u16string path16 = Xml::toXmlCh(filePath);

    Xml::XalanScope libraries;
    xalanc::XalanSourceTreeDOMSupport support;
    Xml::SafeSourceTreeLiaison liaison(support);
    support.setParserLiaison(&liaison);
    xercesc::LocalFileInputSource input(path16.c_str());
    xalanc::XalanDocument* doc = liaison.parseXMLStream(input);
    if (!doc) return;
    xalanc::XalanDocumentPrefixResolver resolver(doc);
    xalanc::XPathEvaluator evaluator;
    XalanNode* context = evaluator.selectSingleNode(support, doc, context16.c_str(), resolver);
    if (!context) return;
    const xalanc::XObjectPtr result =
        evaluator.evaluate(support, context, expr16.c_str(), resolver);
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
