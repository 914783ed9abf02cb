#include "foundation/xmlwriter.h"

#include <cstdint>
#include <new>
#include <string>

namespace Xml {

void Writer::reset() {
    text_ = uString();
    stack_.clear();
    failed_ = false;
}

uString Writer::text() const {
    if (failed_) throw std::bad_alloc();
    return text_;
}

Writer& Writer::append(const uString& text) {
    text_ += text;
    return *this;
}

void Writer::push(Node* node) {
    if (node) stack_.push_back(node);
}

Node* Writer::pop() {
    if (stack_.empty()) return nullptr;
    Node* top = stack_.back();
    stack_.pop_back();
    return top;
}

Attr& Attr::operator=(const uString& value) {
    node_->addAttribute(name_, value);
    return *this;
}

Attr& Attr::operator=(int value) {
    node_->addAttribute(name_, value);
    return *this;
}

Node::Node(Writer& writer, const uString& name, int value, bool selfClose)
    : name_(name), text_(uString::fromInt(value, false)), selfClose_(selfClose), writer_(&writer) {
    open();
}

Node::Node(Writer& writer, const uString& name, const uString& text, bool selfClose)
    : name_(name), text_(text), selfClose_(selfClose), writer_(&writer) {
    open();
}

Node::Node(Writer& writer, const uString& name, bool selfClose)
    : name_(name), selfClose_(selfClose), writer_(&writer) {
    open();
}

void Node::open() {
    // This element is the first child of the open one, whose start tag must end now.
    if (Node* parent = writer_->pop()) parent->closeStartTag();
    if (!text_.isEmpty()) selfClose_ = false;
    writer_->append(uString("<") + name_);
    writer_->push(this);
}

Node::~Node() {
    // An end tag that cannot be written (no memory left) fails the writer, whose text then
    // throws at its next use: a destructor lets nothing out.
    try {
        // Still on the stack when this element got no child.
        if (Node* open = writer_->pop()) open->closeStartTag();
        if (selfClose_) {
            writer_->append("/>");
        } else {
            writer_->append(uString("</") + name_ + uString(">"));
        }
    } catch (...) {
        writer_->fail();
    }
}

Node& Node::addAttribute(const uString& name, const uString& value) {
    // Joined directly: a "%1" inside the name or value must not be substituted again.
    writer_->append(uString(" ") + name + uString("=\"") + value + uString("\""));
    return *this;
}

Node& Node::addAttribute(const uString& name, int value) {
    return addAttribute(name, uString::fromInt(value, false));
}

void Node::closeStartTag() {
    if (selfClose_) return;
    writer_->append(">");
    if (!text_.isEmpty()) writer_->append(text_);
}

CDATA_Node::CDATA_Node(Writer& writer, const uString& name, const uString& text) {
    // Sanitized and wrapped in one pass: a log entry's data may be megabytes long, and every
    // uString made on the way converts the whole text once more.
    const std::wstring& in = text.wstr();
    if (in.empty()) return;
    std::wstring wrapped;
    wrapped.reserve(in.size() + 12);
    wrapped += L"<![CDATA[";
    for (wchar_t c : in) {
        const int32_t v = static_cast<int32_t>(c);
        wrapped += (v < 32 && v != 9 && v != 10 && v != 13) ? L'?' : c;
    }
    wrapped += L"]]>";
    node_ = std::make_unique<Node>(writer, name, uString(wrapped), false);
}

CDATA_Node::~CDATA_Node() = default;

}  // namespace Xml

uString xmlSanitize(const uString& text) {
    std::wstring wide = text.wstr();
    for (wchar_t& c : wide) {
        int32_t v = static_cast<int32_t>(c);
        if (v < 32 && v != 9 && v != 10 && v != 13) c = L'?';
    }
    return uString(wide);
}
