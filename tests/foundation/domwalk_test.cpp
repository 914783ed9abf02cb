// The linear walks list what the parser's own lists give, in the same order: every element, or
// those of one tag name, below a node; entity references walked into; the node itself left out.
#include "foundation/domwalk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <xercesc/dom/DOM.hpp>

#include "foundation/outsidexml.h"
#include "foundation/xmlplatform.h"

namespace {

// What the parser's list for the tag holds below `top`.
std::vector<xercesc::DOMElement*> listed(xercesc::DOMElement* top, const XMLCh* tag) {
    std::vector<xercesc::DOMElement*> out;
    const xercesc::DOMNodeList* list = top->getElementsByTagName(tag);
    const XMLSize_t length = list->getLength();
    for (XMLSize_t i = 0; i < length; ++i)
        out.push_back(static_cast<xercesc::DOMElement*>(list->item(i)));
    return out;
}

TEST(DomWalk, ListsWhatTheParsersListsGiveInTheSameOrder) {
    Xml::XercesScope xerces;
    const char* const documents[] = {
        "<a/>",
        "<a><b/><c><b><b/></b></c><b/>text<!--b--><?b?></a>",
        "<a><x:b xmlns:x=\"u\"/><b/><B/></a>",
        "<!DOCTYPE a [<!ENTITY e \"<b><c/></b>\">]><a><c/>&e;<b>&e;</b></a>",
        "<a><c><c><c><b/></c></c></c><c/><b/></a>",
    };
    for (const char* text : documents) {
        SCOPED_TRACE(text);
        const Xml::OutsideDocument doc = Xml::readOutsideXml(text, Xml::OutsideSource::kPeer);
        ASSERT_TRUE(doc);
        for (const XMLCh* tag : {u"*", u"b", u"c", u"x:b", u"none"}) {
            EXPECT_EQ(Xml::elementsBelow(doc.root(), tag), listed(doc.root(), tag));
            // From an inner element as from the root.
            if (xercesc::DOMElement* inner = doc.root()->getFirstElementChild()) {
                EXPECT_EQ(Xml::elementsBelow(inner, tag), listed(inner, tag));
            }
        }
        // The document's own list starts at the document element.
        const std::vector<xercesc::DOMElement*> all = Xml::elementsBelow(doc.document(), u"*");
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.front(), doc.root());
    }
}

TEST(DomWalk, ChildElementsAreOneLevelOfOneName) {
    Xml::XercesScope xerces;
    const Xml::OutsideDocument doc = Xml::readOutsideXml(
        "<a><b id=\"1\"><b/></b>t<c/><b id=\"2\"/><!--b--></a>", Xml::OutsideSource::kPeer);
    ASSERT_TRUE(doc);
    const std::vector<xercesc::DOMElement*> found = Xml::childElements(doc.root(), u"b");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_TRUE(xercesc::XMLString::equals(found[0]->getAttribute(u"id"), u"1"));
    EXPECT_TRUE(xercesc::XMLString::equals(found[1]->getAttribute(u"id"), u"2"));
    EXPECT_TRUE(Xml::childElements(nullptr, u"b").empty());
}

}  // namespace
