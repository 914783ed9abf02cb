// A request body's outline, read without a tree before the rights, against the tree a handler
// reads after them: the same documents are well-formed, and the same root, attributes and first
// elements are found, over a table of documents and generated ones.
#include "agent/core/requestbody.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>

#include "foundation/xmlplatform.h"
#include "tests/support/hangguard.h"
#include "tests/support/refusedxmlmemory.h"

namespace {

// What the classification read from the tree before: the root, and the first elements of a
// name below it in document order.
BodyOutline treeOutline(RequestBody& body, bool& wellFormed) {
    BodyOutline out;
    const xercesc::DOMDocument* doc = body.document();
    wellFormed = doc != nullptr;
    if (!doc) return out;
    const xercesc::DOMElement* root = doc->getDocumentElement();
    // The tree names its root by its qualified tag, so "<p:method ...>" gives "p:method", and
    // getAttribute matches qualified names: there the name attribute read is 'y', not the value of
    // p:name. An attribute that is absent reads as an empty string.
    out.rootName = root->getTagName();
    out.rootNameAttribute = root->getAttribute(u"name");
    out.rootTypeAttribute = root->getAttribute(u"type");
    // getElementsByTagName on the root searches only its descendants, in document order, and
    // matches the qualified name exactly. For "<caller taskid='root'><caller
    // taskid='child'/></caller>" the first caller found is the child, and "message" or "x:MESSAGE"
    // never count as MESSAGE.
    auto first = [&](const char16_t* name) -> const xercesc::DOMElement* {
        const xercesc::DOMNodeList* list = root->getElementsByTagName(name);
        return list && list->getLength() > 0
                   ? static_cast<const xercesc::DOMElement*>(list->item(0))
                   : nullptr;
    };
    // Counts callers at any depth below the root. For "<method ...><x><caller
    // taskid='1'/></x><caller name='2'/></method>" this gives 2, a task id of '1' and an empty
    // caller name, all taken from the nested caller that comes first.
    out.callers = root->getElementsByTagName(u"caller")->getLength();
    if (const xercesc::DOMElement* caller = first(u"caller")) {
        out.callerTaskId = caller->getAttribute(u"taskid");
        out.callerName = caller->getAttribute(u"name");
    }
    if (const xercesc::DOMElement* message = first(u"MESSAGE")) {
        out.hasMessage = true;
        out.messageId = message->getAttribute(u"ID");
    }
    if (const xercesc::DOMElement* call = first(u"METHODCALL")) {
        out.hasMethodCall = true;
        out.methodCallName = call->getAttribute(u"NAME");
    }
    if (const xercesc::DOMElement* call = first(u"IMETHODCALL")) {
        out.hasIMethodCall = true;
        out.iMethodCallName = call->getAttribute(u"NAME");
    }
    // The tree parser's error count is part of the outline, so both readings must also report the
    // same number of errors.
    out.errors = body.parser()->getErrorCount();
    return out;
}

// Every text field of both outlines is compared through this conversion to a narrow string.
std::string narrow(const std::u16string& text) { return Xml::fromXmlCh(text.c_str()).str(); }

// The trace prints the document with each failure, which matters for the generated ones.
void expectSameOutline(const std::string& text) {
    SCOPED_TRACE(text);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // These are two bodies over the same bytes: one is asked only for its outline, the other only
    // for its tree, so neither reading can reuse the other's work.
    RequestBody events(bytes, text.size(), "text/xml");
    RequestBody tree(bytes, text.size(), "text/xml");
    bool wellFormed = false;
    const BodyOutline expected = treeOutline(tree, wellFormed);
    const BodyOutline* outline = events.outline();
    // The outline must be missing exactly when the tree has no document, as for "", "not xml", an
    // unclosed root or two roots. Only then are the fields compared.
    ASSERT_EQ(outline != nullptr, wellFormed);
    if (!outline) return;
    EXPECT_EQ(narrow(outline->rootName), narrow(expected.rootName));
    EXPECT_EQ(narrow(outline->rootNameAttribute), narrow(expected.rootNameAttribute));
    EXPECT_EQ(narrow(outline->rootTypeAttribute), narrow(expected.rootTypeAttribute));
    EXPECT_EQ(outline->callers, expected.callers);
    EXPECT_EQ(narrow(outline->callerTaskId), narrow(expected.callerTaskId));
    EXPECT_EQ(narrow(outline->callerName), narrow(expected.callerName));
    EXPECT_EQ(outline->hasMessage, expected.hasMessage);
    EXPECT_EQ(narrow(outline->messageId), narrow(expected.messageId));
    EXPECT_EQ(outline->hasMethodCall, expected.hasMethodCall);
    EXPECT_EQ(narrow(outline->methodCallName), narrow(expected.methodCallName));
    EXPECT_EQ(outline->hasIMethodCall, expected.hasIMethodCall);
    EXPECT_EQ(narrow(outline->iMethodCallName), narrow(expected.iMethodCallName));
    EXPECT_EQ(outline->errors, expected.errors);
}

class RequestBodyTest : public ::testing::Test {
protected:
    // Each test runs with this scope alive for its whole length.
    Xml::XercesScope xerces_;
};

TEST_F(RequestBodyTest, OutlineAsTheTreeShowsItOverATable) {
    const std::vector<std::string> docs = {
        "<method name=\"GetVersion\" type=\"call\"><caller taskid=\"T\" name=\"m\"/></method>",
        "<method name='a' type='CALL'><x><caller taskid='1'/></x><caller name='2'/></method>",
        "<caller taskid='root'><caller taskid='child'/></caller>",
        "<p:method xmlns:p='urn:p' p:name='x' name='y' type='call'><p:caller taskid='t'/>"
        "</p:method>",
        "<CIM><MESSAGE ID='7'><SIMPLEREQ><IMETHODCALL NAME='I'/><METHODCALL NAME='M'/>"
        "</SIMPLEREQ></MESSAGE><MESSAGE ID='8'/></CIM>",
        "<CIM><METHODCALL NAME='before'/><MESSAGE ID=' 9\n'/></CIM>",
        "<CIM><message ID='1'/><x:MESSAGE xmlns:x='u' ID='2'/><MESSAGE id='3'/></CIM>",
        "<!DOCTYPE method SYSTEM \"method.dtd\"><method name='v' type='call'/>",
        "<?xml version='1.0' encoding='ISO-8859-1'?><method name='\xe9' type='call'/>",
        "<method name='&#x1F600;&lt;' type='c&amp;ll'/>",
        "<method name='x'>",
        "<method/><method/>",
        "",
        "not xml",
        "<!DOCTYPE method [<!ATTLIST method name CDATA 'x'>]><method/>",
        "<method a='1' a='2'/>",
        "<r xmlns:a='u' xmlns:b='u' a:x='1' b:x='2'/>",
    };
    // Some entries, such as the duplicate attribute, the namespace clash and the default from an
    // internal subset, pass only if both readings come to the same verdict, whatever that verdict
    // is.
    for (const std::string& doc : docs) expectSameOutline(doc);
}

TEST_F(RequestBodyTest, OutlineAsTheTreeShowsItOverGeneratedDocuments) {
    const std::vector<std::string> pieces = {"<caller taskid='a' name='b'/>",
                                             "<caller/>",
                                             "<caller taskid=''>t</caller>",
                                             "<MESSAGE ID='m'/>",
                                             "<MESSAGE/>",
                                             "<METHODCALL NAME='mc'/>",
                                             "<IMETHODCALL NAME='ic'/>",
                                             "<x:caller xmlns:x='u' taskid='p'/>",
                                             "<!-- c -->",
                                             "<?pi d?>",
                                             "text",
                                             "<![CDATA[c]]>",
                                             "<e a='1'/>",
                                             "<"};
    const std::vector<std::string> roots = {"<method name='GetVersion' type='call'>",
                                            "<CIM CIMVERSION='2.0'>", "<caller taskid='r'>"};
    const std::vector<std::string> ends = {"</method>", "</CIM>", "</caller>"};
    // A fixed seed makes the same 300 documents every run, so a failure can be reproduced.
    std::mt19937 random(20261218);
    for (int round = 0; round < 300; ++round) {
        // One index picks both the root and its matching end tag.
        const std::size_t r = random() % roots.size();
        std::string doc = roots[r];
        int depth = 0;
        for (int steps = 1 + static_cast<int>(random() % 10); steps > 0; --steps) {
            // A 1 when no <d> is open falls through to the else branch and adds a piece instead.
            // Opening is therefore never matched by a stray close.
            const unsigned pick = random() % 4;
            if (pick == 0) {
                doc += "<d>";
                ++depth;
            } else if (pick == 1 && depth > 0) {
                doc += "</d>";
                --depth;
            } else {
                // Pieces such as "<" or text at the top level can make the document ill-formed,
                // which tests the agreement on failure.
                doc += pieces[random() % pieces.size()];
            }
        }
        while (depth-- > 0) doc += "</d>";
        expectSameOutline(doc + ends[r]);
    }
}

}  // namespace

// Memory that runs out before the body's parse begins fails the outline, and the parser it was
// lent goes: the outline's handler was installed before, and the parser's end, removing its own
// handler while that one stayed, never returned. A parser is lent from the idle ones (the first
// outline leaves it there), so none is made while memory is refused.
TEST_F(RequestBodyTest, MemoryThatRunsOutBeforeTheParseFailsOnlyTheOutline) {
    const std::string text = "<CIM><MESSAGE ID=\"1\"/></CIM>";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    RequestBody first(bytes, text.size(), "text/xml");
    ASSERT_NE(first.outline(), nullptr);
    // The guard turns a hang inside the refused outline into a plain test failure. The lambda
    // copies the text it reads.
    EXPECT_TRUE(testsupport::endsWithin([text] {
        testsupport::RefusedXmlMemory refused;
        RequestBody body(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                         "text/xml");
        EXPECT_THROW(body.outline(), xercesc::OutOfMemoryException);
    }));
    // This outline must still be built and still find the message. It runs after the failed one,
    // with nothing that failure left behind getting in its way.
    RequestBody after(bytes, text.size(), "text/xml");
    ASSERT_NE(after.outline(), nullptr);
    EXPECT_TRUE(after.outline()->hasMessage);
}
