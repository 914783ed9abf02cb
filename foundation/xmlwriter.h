// Streaming XML element writer: nodes open their element when built and close it when
// destroyed, appending to one text buffer owned by the Xml::Writer. Nothing is escaped;
// callers pass safe XML. A writer and its nodes belong to one thread.
#pragma once

#include <memory>
#include <vector>

#include "foundation/ustring.h"

namespace Xml {

class Node;

class Writer {
public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // A copy of the document written so far; throws std::bad_alloc when an element could not be
    // closed for want of memory (fail), as the text is not whole.
    uString text() const;
    void reset();
    // A node's end tag could not be written.
    void fail() { failed_ = true; }
    Writer& append(const uString& text);
    // A null node is ignored.
    void push(Node* node);
    // The top node, or null when none is open.
    Node* pop();

private:
    uString text_;
    std::vector<Node*> stack_;  // not owned: the element whose start tag is still open
    bool failed_ = false;
};

// A temporary (node, attribute name) pair; assigning a value adds the attribute.
class Attr {
public:
    Attr(Node* node, const uString& name) : node_(node), name_(name) {}
    Attr& operator=(const uString& value);
    Attr& operator=(const char* value) { return *this = uString(value); }
    Attr& operator=(int value);

private:
    Node* node_;
    uString name_;
};

// One element, open for exactly the node's lifetime. Nodes are created and destroyed last-in
// first-out; attributes go on before any child or text is written.
class Node {
public:
    Node(Writer& writer, const uString& name, int value, bool selfClose);
    Node(Writer& writer, const uString& name, const uString& text, bool selfClose);
    Node(Writer& writer, const uString& name, const char* text, bool selfClose)
        : Node(writer, name, uString(text), selfClose) {}
    Node(Writer& writer, const uString& name, bool selfClose);
    // A text without the selfClose flag would silently turn into the flag.
    Node(Writer& writer, const uString& name, const char* text) = delete;
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    Node& addAttribute(const uString& name, const uString& value);
    Node& addAttribute(const uString& name, int value);
    Attr operator[](const uString& name) { return Attr(this, name); }
    void closeStartTag();

private:
    void open();

    uString name_;
    uString text_;
    bool selfClose_;
    Writer* writer_;  // not owned
};

// An element holding a CDATA section of sanitized text; nothing is written for an empty text.
class CDATA_Node {
public:
    CDATA_Node(Writer& writer, const uString& name, const uString& text);
    virtual ~CDATA_Node();
    CDATA_Node(const CDATA_Node&) = delete;
    CDATA_Node& operator=(const CDATA_Node&) = delete;

private:
    std::unique_ptr<Node> node_;  // null when no element was written
};

}  // namespace Xml

// Replaces every control character other than TAB, LF and CR by '?'; nothing else changes.
uString xmlSanitize(const uString& text);
