#include "foundation/xslt.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <xalanc/XSLT/XSLTResultTarget.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeDOMSupport.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeDocument.hpp>
#include <xalanc/XalanTransformer/XalanSourceTreeWrapperParsedSource.hpp>
#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xalanc/XalanTransformer/XercesDOMWrapperParsedSource.hpp>
#include <xalanc/XercesParserLiaison/XercesDOMSupport.hpp>
#include <xalanc/XercesParserLiaison/XercesParserLiaison.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/XMLException.hpp>

#include "foundation/sourcecache.h"
#include "foundation/strutil.h"
#include "foundation/stylesheetcache.h"
#include "foundation/transformerpool.h"
#include "foundation/xmlplatform.h"

using xalanc::XalanDOMString;

namespace {

const int kMsgTransformException = 703;
const int kMsgInternalError = 706;

bool isQuote(wchar_t c) { return c == L'\'' || c == L'"'; }

// A literal Xalan can take as it stands: quoted at both ends with the same quote, which does
// not occur inside.
bool isStringLiteral(const XalanDOMString& v) {
    const auto n = v.length();
    if (n < 2) return false;
    const XMLCh q = v[0];
    if ((q != u'\'' && q != u'"') || v[n - 1] != q) return false;
    for (XalanDOMString::size_type i = 1; i + 1 < n; ++i) {
        if (v[i] == q) return false;
    }
    return true;
}

uString fromXalan(const XalanDOMString& s) { return Xml::fromXmlCh(s.c_str(), s.length()); }

}  // namespace

XalanDOMString xslParamLiteral(const char* value) {
    if (value == nullptr || *value == '\0') return XalanDOMString();
    std::wstring text = uString(value).wstr();  // UTF-8 decoded as uString does
    if (text.size() >= 2 && isQuote(text.front()) && text.back() == text.front()) {
        text = text.substr(1, text.size() - 2);
    }
    // The five as references: no quote can end the literal; the stylesheets turn them back.
    constexpr OsUtil::XmlForm kLiteral{true, true, true, false};
    std::wstring out = L"'";
    OsUtil::appendXmlEscaped(out, text, kLiteral);
    out += L"'";
    return XalanDOMString(Xml::toXmlCh(uString(out)).c_str());
}

XalanDOMString xslParamLiteral(const std::string& value) { return xslParamLiteral(value.c_str()); }

uString xslParamText(const std::string& value) {
    const XalanDOMString literal = xslParamLiteral(value);
    if (literal.length() < 2) return uString();
    const std::string text = Xml::fromXmlCh(literal.c_str() + 1, literal.length() - 2).str();
    static const std::pair<const char*, char> kReferences[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [reference, character] : kReferences) {
                if (text.compare(i, std::strlen(reference), reference) == 0) {
                    out += character;
                    i += std::strlen(reference);
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return uString(out);
}

void initializeXslt() { Xml::startXalan(); }

void terminateXslt() { Xml::stopXalan(); }

bool XalanDOMStringLess::operator()(const XalanDOMString& a, const XalanDOMString& b) const {
    return std::lexicographical_compare(a.c_str(), a.c_str() + a.length(), b.c_str(),
                                        b.c_str() + b.length());
}

void XSLTParameters::add(const XalanDOMString& name, const XalanDOMString& value) {
    emplace(name, value);
}

void XSLTParameters::add(const XMLCh* name, const XalanDOMString& value) {
    add(XalanDOMString(name), value);
}

void XSLTParameters::add(const XMLCh* name, const XMLCh* value) {
    add(XalanDOMString(name), XalanDOMString(value));
}

namespace {

// Hands the parameters to Xalan; an empty value goes as '' and anything that is not already a
// string literal is made one, so no value is ever read as an expression.
void passParameters(xalanc::XalanTransformer& t, const XSLTParameters& params) {
    for (const auto& p : params) {
        if (p.second.empty()) {
            t.setStylesheetParam(p.first, XalanDOMString(u"''"));
        } else if (isStringLiteral(p.second)) {
            t.setStylesheetParam(p.first, p.second);
        } else {
            t.setStylesheetParam(p.first, xslParamLiteral(fromXalan(p.second).str()));
        }
    }
}

// Runs the transform with Xalan's own messages (a stylesheet that cannot be read or parsed, an
// error inside it) collected instead of written to standard error; any there are go to the
// process log. A stylesheet kept compiled is used as it is, with the messages of its
// compilation first, as a transform that compiles it itself would have given them. True when
// Xalan returns 0.
template <class Source>
bool runTransform(xalanc::XalanTransformer& transformer, const Source& source,
                  xalanc::XSLTResultTarget& target, const uString& stylesheet) {
    std::ostringstream messages;
    transformer.setWarningStream(&messages);
    const std::shared_ptr<const Xml::CompiledStylesheet> compiled =
        Xml::compiledStylesheet(stylesheet.str());
    bool ok;
    if (compiled) {
        messages << compiled->messages;
        ok = transformer.transform(source, compiled->stylesheet, target) == 0;
    } else {
        const xalanc::XSLTInputSource xsl(stylesheet.c_str());
        ok = transformer.transform(source, xsl, target) == 0;
    }
    std::string text = messages.str();
    if (!ok && text.empty() && transformer.getLastError()) text = transformer.getLastError();
    if (!text.empty())
        Xml::reportToLog(kMsgTransformException,
                         uString("XSLTTransform::applyTransform\r\nFile:\t") + stylesheet +
                             uString("\r\nMsg:\t") + uString(text));
    return ok;
}

// Collects the input parser's messages for the process log instead of standard error; a fatal
// error ends the parse. An input that cannot be opened at all (an error at line 0) is left to
// the caller, which reports its own failure.
class CollectingErrorHandler : public xercesc::ErrorHandler {
public:
    void warning(const xercesc::SAXParseException& e) override { add("Warning", e); }
    void error(const xercesc::SAXParseException& e) override { add("Error", e); }
    void fatalError(const xercesc::SAXParseException& e) override {
        add("Fatal Error", e);
        throw e;
    }
    void resetErrors() override {}

    uString text;

private:
    void add(const char* kind, const xercesc::SAXParseException& e) {
        if (e.getLineNumber() == 0) return;
        text = text + uString(kind) + uString(": ") + Xml::fromXmlCh(e.getMessage()) +
               uString(" (") + Xml::fromXmlCh(e.getSystemId()) + uString(", line ") +
               uString::fromULong(static_cast<unsigned>(e.getLineNumber()), false) +
               uString(")\r\n");
    }
};

// Runs one transform step; exceptions are logged by kind and give false.
bool guarded(const uString& stylesheet, const std::function<bool()>& step) {
    const uString file = uString("File:\t") + stylesheet + uString("\r\n");
    try {
        return step();
    } catch (const xalanc::XSLException& e) {
        Xml::reportToLog(kMsgTransformException,
                         uString("XSLTTransform::applyTransform - XSL Exception!\r\nType:\t") +
                             Xml::fromXmlCh(e.getType()) + uString("\r\n") + file +
                             uString("Msg:\t") + fromXalan(e.getMessage()));
    } catch (const xercesc::XMLException& e) {
        Xml::reportToLog(kMsgTransformException,
                         uString("XSLTTransform::applyTransform - XML Exception!\r\nType:\t") +
                             Xml::fromXmlCh(e.getType()) + uString("\r\n") + file +
                             uString("Msg:\t") + Xml::fromXmlCh(e.getMessage()));
    } catch (const xercesc::SAXParseException& e) {
        Xml::reportToLog(kMsgTransformException,
                         uString("XSLTTransform::applyTransform - SAX Exception!\r\n") + file +
                             uString("Line:\t") +
                             uString::fromULong(static_cast<unsigned>(e.getLineNumber()), false) +
                             uString("\r\nCol:\t") +
                             uString::fromULong(static_cast<unsigned>(e.getColumnNumber()), false) +
                             uString("\r\nMsg:\t") + Xml::fromXmlCh(e.getMessage()));
    } catch (const xercesc::SAXException& e) {
        Xml::reportToLog(kMsgTransformException,
                         uString("XSLTTransform::applyTransform - SAX Exception!\r\n") + file +
                             uString("Msg:\t") + Xml::fromXmlCh(e.getMessage()));
    } catch (const char* text) {
        Xml::reportToLog(kMsgTransformException,
                         uString("XSLTTransform::applyTransform - Exception!\r\n") + file +
                             uString("Msg:\t") + uString(text ? text : ""));
    } catch (unsigned int value) {
        Xml::reportToLog(kMsgTransformException,
                         uString("XSLTTransform::applyTransform - Exception!\r\n") + file +
                             uString("Value:\t") + uString::fromULong(value, true));
    } catch (...) {
        Xml::reportToLog(kMsgInternalError,
                         uString("XSLTTransform::applyTransform\r\nFile: ") + stylesheet);
    }
    return false;
}

}  // namespace

namespace {

// Runs the transform on a transformer of the pool; it goes back there when it succeeded.
template <class Source>
bool transformWith(const Source& source, std::ostream& out, const XSLTParameters& params,
                   const uString& stylesheet) {
    Xml::LentTransformer transformer;
    xalanc::XSLTResultTarget target(out);
    passParameters(*transformer, params);
    const bool ok = runTransform(*transformer, source, target, stylesheet);
    if (ok) transformer.reusable();
    return ok;
}

bool transformParsed(const Xml::ParsedSource& parsed, std::ostream& out,
                     const XSLTParameters& params, const uString& stylesheet) {
    xalanc::XalanSourceTreeWrapperParsedSource source(parsed.document, parsed.liaison,
                                                      parsed.support, XalanDOMString());
    return transformWith(source, out, params, stylesheet);
}

// The bytes of an open file; closes it when done.
class FileBytes : public xercesc::BinInputStream {
public:
    explicit FileBytes(std::FILE* file) : file_(file) {}
    ~FileBytes() override { std::fclose(file_); }
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    XMLFilePos curPos() const override { return position_; }
    XMLSize_t readBytes(XMLByte* to, XMLSize_t maxToRead) override {
        const std::size_t got = std::fread(to, 1, maxToRead, file_);
        position_ += got;
        return got;
    }
    const XMLCh* getContentType() const override { return nullptr; }

private:
    std::FILE* file_;
    XMLFilePos position_ = 0;  // bytes read so far
};

// A document read from a file path as the system names it. Handed over as a system id, a path
// would be read as a URI: a "#" or "?" in a file name would cut it, a "%" decode, and a name
// beyond ASCII pass through the locale's transcoder. The id stays the path, for the reports.
class FileSource : public xercesc::InputSource {
public:
    explicit FileSource(const std::string& path) : path_(path) {
        setSystemId(Xml::toXmlCh(uString(path)).c_str());
    }
    xercesc::BinInputStream* makeStream() const override {
        std::FILE* file = std::fopen(path_.c_str(), "rb");
        return file ? new FileBytes(file) : nullptr;
    }

private:
    std::string path_;
};

// Parses the input here, without external entities, rather than in the transformer; the
// parser's messages go to the process log. False when there is no document; `clean` tells
// whether the parse gave no message.
bool parseInput(const xercesc::InputSource& input, Xml::ParsedSource& parsed,
                const uString& stylesheet, bool& clean) {
    CollectingErrorHandler errors;
    parsed.liaison.setErrorHandler(&errors);
    xalanc::XalanDocument* document = nullptr;
    try {
        document = parsed.liaison.parseXMLStream(input);
    } catch (...) {
        document = nullptr;  // not well-formed or unreadable: a failed transform, not an error
    }
    parsed.liaison.setErrorHandler(nullptr);
    clean = errors.text.isEmpty();
    if (!clean)
        Xml::reportToLog(kMsgTransformException, uString("XSLTTransform::applyTransform\r\n") +
                                                     uString("File:\t") + stylesheet +
                                                     uString("\r\nMsg:\t") + errors.text);
    parsed.document = static_cast<xalanc::XalanSourceTreeDocument*>(document);
    return document != nullptr;
}

}  // namespace

bool XSLTTransform::applyTransform(xercesc::DOMDocument* doc, std::ostream* out) {
    if (!doc || !out) return false;
    return guarded(stylesheet_, [&]() {
        Xml::XalanScope libraries;
        xalanc::XercesParserLiaison liaison;
        Xml::primeLiaison(liaison);
        xalanc::XercesDOMSupport support(liaison);
        xalanc::XercesDOMWrapperParsedSource source(doc, liaison, support, XalanDOMString());
        return transformWith(source, *out, parameters_, stylesheet_);
    });
}

// A file's parsed document is kept for the next transform of the same file while the file is
// unchanged (foundation/sourcecache.h).
bool XSLTTransform::applyTransform(const std::string& xmlPath, std::ostream* out) {
    if (!out) return false;
    return guarded(stylesheet_, [&]() {
        Xml::XalanScope libraries;
        std::shared_ptr<const Xml::ParsedSource> kept = Xml::keptSource(xmlPath);
        if (!kept) {
            FileStamp before;
            const bool stamped = FileStamp::of(xmlPath, before);
            auto parsed = std::make_shared<Xml::ParsedSource>();
            bool clean = false;
            if (!parseInput(FileSource(xmlPath), *parsed, stylesheet_, clean)) return false;
            if (stamped && clean) Xml::keepSource(xmlPath, before, parsed);
            kept = std::move(parsed);
        }
        return transformParsed(*kept, *out, parameters_, stylesheet_);
    });
}

bool XSLTTransform::applyTransform(const xalanc::XSLTInputSource& input, std::ostream* out) {
    if (!out) return false;
    return guarded(stylesheet_, [&]() {
        Xml::XalanScope libraries;
        Xml::ParsedSource parsed;
        bool clean = false;
        return parseInput(input, parsed, stylesheet_, clean) &&
               transformParsed(parsed, *out, parameters_, stylesheet_);
    });
}
