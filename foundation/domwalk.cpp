/*
 * Implements the non-recursive walks: nextInDocument steps through the tree, and the two list
 * builders collect matching elements by comparing tag names exactly.
 */
#include "foundation/domwalk.h"

#include <xercesc/util/XMLString.hpp>

namespace Xml {

xercesc::DOMNode* nextInDocument(const xercesc::DOMNode* node, const xercesc::DOMNode* top) {
    if (xercesc::DOMNode* child = node->getFirstChild()) return child;
    // With no child, climb from node toward top and take the first next sibling found; stopping at
    // top keeps the walk inside top's subtree.
    for (; node && node != top; node = node->getParentNode())
        if (xercesc::DOMNode* sibling = node->getNextSibling()) return sibling;
    return nullptr;
}

std::vector<xercesc::DOMElement*> elementsBelow(const xercesc::DOMNode* top, const XMLCh* tag) {
    std::vector<xercesc::DOMElement*> found;
    // Only the exact text "*" selects every element.
    const bool all = xercesc::XMLString::equals(tag, u"*");
    forEachElementBelow(top, [&](xercesc::DOMElement* element) {
        if (all || xercesc::XMLString::equals(element->getTagName(), tag)) found.push_back(element);
        return true;
    });
    return found;
}

std::vector<xercesc::DOMElement*> childElements(const xercesc::DOMNode* parent, const XMLCh* tag) {
    std::vector<xercesc::DOMElement*> found;
    // A null parent lists nothing.
    for (xercesc::DOMNode* c = parent ? parent->getFirstChild() : nullptr; c;
         c = c->getNextSibling())
        if (c->getNodeType() == xercesc::DOMNode::ELEMENT_NODE &&
            xercesc::XMLString::equals(c->getNodeName(), tag))
            found.push_back(static_cast<xercesc::DOMElement*>(c));
    return found;
}

}  // namespace Xml
