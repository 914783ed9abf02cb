// Walks over a DOM tree in document order that visit each node once, without recursion, so
// that a tree from outside costs work linear in its size whatever its shape. A loop over the
// list getElementsByTagName gives, asking its length at each step, walks the whole tree again
// at every step. Stateless functions; the tree must not change during a walk, and a walk over
// one tree is for one thread at a time.
#pragma once

#include <vector>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNode.hpp>

namespace Xml {

// The node after `node` in document order among the descendants of `top` (`node` being one of
// them), or null after the last. Entity references are walked into, as getElementsByTagName
// walks them.
xercesc::DOMNode* nextInDocument(const xercesc::DOMNode* node, const xercesc::DOMNode* top);

// Calls visit(element) for each element below `top` (not `top` itself) in document order,
// until visit returns false.
template <class Visit>
void forEachElementBelow(const xercesc::DOMNode* top, Visit visit) {
    for (xercesc::DOMNode* node = top ? top->getFirstChild() : nullptr; node;
         node = nextInDocument(node, top)) {
        if (node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE &&
            !visit(static_cast<xercesc::DOMElement*>(node)))
            return;
    }
}

// The elements below `top` whose tag name is `tag` ("*": every element), in document order:
// what top->getElementsByTagName(tag) lists.
std::vector<xercesc::DOMElement*> elementsBelow(const xercesc::DOMNode* top, const XMLCh* tag);

// The child elements of `parent` whose tag name is `tag`, in document order (a query's step
// "tag" from `parent`); none for null.
std::vector<xercesc::DOMElement*> childElements(const xercesc::DOMNode* parent, const XMLCh* tag);

}  // namespace Xml
