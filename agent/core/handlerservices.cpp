// The shared services of the RequestHandler base: message pages, XML replies, task ids, caller
// names, log links, request dumps, message texts, localized resources, scratch documents.
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "agent/core/dispatchconst.h"
#include "agent/core/localizablepath.h"
#include "agent/core/requesthandler.h"
#include "agent/handlers/msghandler.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"
#include "foundation/xslt.h"

namespace {

const char kCrLf[] = "\r\n";

// The host name the web application object keeps: the system's host name.
uString webAppHostName() { return OsUtil::getHostName(); }

bool containsNoCase(const std::string& text, const char* part) {
    return strcasestr(text.c_str(), part) != nullptr;
}

// A name whose value a request dump leaves out: passwords and pass phrases.
bool isSecretName(const std::string& name) {
    return containsNoCase(name, "passw") || containsNoCase(name, "passphrase");
}

// Request headers a dump leaves out: cookies, credentials and the access rights.
bool isSecretHeader(const std::string& name) {
    return strcasecmp(name.c_str(), "HTTP_COOKIE") == 0 ||
           strcasecmp(name.c_str(), "HTTP_AUTHORIZATION") == 0 ||
           strcasecmp(name.c_str(), "HTTP_PROXY_AUTHORIZATION") == 0 ||
           strcasecmp(name.c_str(), rightsVariableName().c_str()) == 0 || isSecretName(name);
}

// True when the media type of a content type (without its parameters, case ignored) is `type`.
bool isMediaType(const char* contentType, const char* type) {
    std::string media = contentType;
    media = media.substr(0, media.find(';'));
    const std::size_t first = media.find_first_not_of(" \t");
    const std::size_t last = media.find_last_not_of(" \t");
    media = first == std::string::npos ? std::string() : media.substr(first, last - first + 1);
    return strcasecmp(media.c_str(), type) == 0;
}

// A url-encoded body with the values of secret fields replaced. A pair is decoded whole before
// it is cut at its first "=", as the form reader does, so an encoded "=" hides no name.
std::string redactForm(const std::string& body) {
    std::string out;
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        std::string pair = body.substr(start, end - start);
        const std::string decoded = CURLEncodedData::Decode(pair);
        const std::string name = decoded.substr(0, decoded.find('='));
        if (isSecretName(name)) {
            const std::size_t eq = pair.find('=');
            const bool rawName =
                eq != std::string::npos && CURLEncodedData::Decode(pair.substr(0, eq)) == name;
            pair = (rawName ? pair.substr(0, eq) : OsUtil::urlEncode(name.c_str(), true)) + "=" +
                   Dispatch::kRedacted;
        }
        if (start > 0) out += '&';
        out += pair;
        start = end + 1;
    }
    return out;
}

// An attribute value as the parser reads it: character references and the predefined entities
// resolved. `unresolved` tells of a reference to an entity of the document's own, whose text
// only its type declaration knows.
std::string decodeXmlValue(const std::string& value, bool& unresolved) {
    static const std::pair<const char*, char> kPredefined[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    unresolved = false;
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::size_t semi = value[i] == '&' ? value.find(';', i) : std::string::npos;
        if (semi == std::string::npos) {
            out += value[i];
            continue;
        }
        const std::string ref = value.substr(i + 1, semi - i - 1);
        bool known = false;
        if (ref.size() > 1 && ref[0] == '#') {
            const bool hex = ref[1] == 'x';
            const std::string digits = ref.substr(hex ? 2 : 1);
            char* stop = nullptr;
            const unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
            if (!digits.empty() && stop && *stop == '\0' && code <= 0x10FFFF) {
                OsUtil::appendUtf8(out, static_cast<std::uint32_t>(code));
                known = true;
            }
        } else {
            for (const auto& [name, c] : kPredefined) {
                if (ref == name) {
                    out += c;
                    known = true;
                }
            }
        }
        if (!known) {
            unresolved = true;
            out += value.substr(i, semi - i + 1);
        }
        i = semi;
    }
    return out;
}

// Position of `part` (case ignored) at or after `from`; npos when absent.
std::size_t strcasestrAt(const std::string& text, const char* part, std::size_t from) {
    if (from > text.size()) return std::string::npos;
    const char* hit = strcasestr(text.c_str() + from, part);
    return hit ? static_cast<std::size_t>(hit - text.c_str()) : std::string::npos;
}

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '.' ||
           c == '-';
}

// The name token that ends just before `end` (blanks skipped); "" when none.
std::string nameBefore(const std::string& text, std::size_t end) {
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    std::size_t begin = end;
    while (begin > 0 && isNameChar(text[begin - 1])) --begin;
    return text.substr(begin, end - begin);
}

// Replaces the content that starts at `from` up to the next end tag by the marker; CDATA
// sections and comments in it go too.
void redactTextAt(std::string& text, std::size_t from) {
    std::size_t to = from;
    while (to < text.size()) {
        if (text.compare(to, 9, "<![CDATA[") == 0) {
            const std::size_t end = text.find("]]>", to);
            to = end == std::string::npos ? text.size() : end + 3;
        } else if (text.compare(to, 4, "<!--") == 0) {
            const std::size_t end = text.find("-->", to);
            to = end == std::string::npos ? text.size() : end + 3;
        } else if (text[to] == '<') {
            break;
        } else {
            ++to;
        }
    }
    text.replace(from, to - from, Dispatch::kRedacted);
}

// An XML body with secret values replaced: attributes and elements named like a password,
// and the VALUE of a CIM element (PROPERTY, PARAMVALUE...) whose NAME is one. Names are
// compared as the parser reads them; a NAME holding a reference to an entity of the body's own
// counts as secret. A plain scan, no back-tracking.
std::string redactXml(std::string text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=') {
            std::size_t q = i + 1;
            while (q < text.size() && std::isspace(static_cast<unsigned char>(text[q]))) ++q;
            if (q >= text.size() || (text[q] != '"' && text[q] != '\'')) continue;
            const std::size_t close = text.find(text[q], q + 1);
            if (close == std::string::npos) break;
            const std::string name = nameBefore(text, i);
            bool unresolved = false;
            const std::string value = decodeXmlValue(text.substr(q + 1, close - q - 1), unresolved);
            if (isSecretName(name)) {
                text.replace(q + 1, close - q - 1, Dispatch::kRedacted);
            } else if (strcasecmp(name.c_str(), "NAME") == 0 &&
                       (isSecretName(value) || unresolved)) {
                // <PROPERTY NAME="...password..."><VALUE>secret</VALUE>
                const std::size_t tagStart = text.rfind('<', i);
                if (tagStart != std::string::npos && text.compare(tagStart, 2, "</") != 0) {
                    const std::size_t v = strcasestrAt(text, "<VALUE", close);
                    const std::size_t gt = v == std::string::npos ? v : text.find('>', v);
                    if (gt != std::string::npos) redactTextAt(text, gt + 1);
                }
            }
            i = text.find(text[q], q + 1);
            if (i == std::string::npos) break;
        } else if (text[i] == '<' && i + 1 < text.size() && isNameChar(text[i + 1])) {
            std::size_t e = i + 1;
            while (e < text.size() && isNameChar(text[e])) ++e;
            if (!isSecretName(text.substr(i + 1, e - i - 1))) continue;
            const std::size_t gt = text.find('>', e);
            if (gt == std::string::npos) break;
            if (text[gt - 1] != '/') redactTextAt(text, gt + 1);
        }
    }
    return text;
}

// Bytes of a body a dump keeps; the rest is counted, not copied.
constexpr std::size_t kDumpBodyBound = 64 * 1024;

// The body text cut to the bound (never inside a UTF-8 sequence), with the count of the bytes
// left out.
std::string boundedBody(std::string text) {
    if (text.size() <= kDumpBodyBound) return text;
    std::size_t keep = kDumpBodyBound;
    while (keep > kDumpBodyBound - 3 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
        --keep;
    const std::size_t left = text.size() - keep;
    text.resize(keep);
    text += "\r\n[" + std::to_string(left) + " more bytes left out]";
    return text;
}

}  // namespace

void RequestHandler::ShowMessage(int messageId, const uString& detail, const uString& link,
                                 const uString& redirParams) {
    ShowMessageWithArgs(messageId, std::vector<uString>(), detail, link, redirParams);
}

void RequestHandler::ShowMessageWithArgs(int messageId, const std::vector<uString>& args,
                                         const uString& detail, const uString& link,
                                         const uString& redirParams) {
    CURLEncodedData params;
    params.Set(MsgPage::kMessageId, std::to_string(messageId));
    params.Set(MsgPage::kLinkHref, link.str());
    params.Set(MsgPage::kDetailInfo, detail.str());
    params.Set(MsgPage::kRedirParams, redirParams.str());
    for (std::size_t i = 0; i < args.size(); ++i)
        params.Set("%" + std::to_string(i + 1), args[i].str());

    GETMsgHandler page(*this);
    page.SetParameters(params);
    page.Handle();
}

bool RequestHandler::SendXml(const xercesc::DOMNode* node) {
    if (!node) return false;
    const xercesc::DOMDocument* doc = node->getNodeType() == xercesc::DOMNode::DOCUMENT_NODE
                                          ? static_cast<const xercesc::DOMDocument*>(node)
                                          : node->getOwnerDocument();
    try {
        XSLTTransform transform;
        transform.setStylesheet(
            GetLocalizedPath(Dispatch::kKindXsl, Dispatch::kIdentityStylesheet));
        std::ostringstream out;
        if (!transform.applyTransform(const_cast<xercesc::DOMDocument*>(doc), &out)) {
            // A failed transform is no reply: say so with status 500 instead of an empty 200.
            SetHttpStatus(Dispatch::kStatusInternalError);
            SendResponse(Dispatch::kPlainContentType, Dispatch::kXmlOutputFailed, 0, true);
            return false;
        }
        const std::string text = out.str();
        SendResponse(kContentTypeXml.c_str(), text.c_str(), static_cast<std::uint32_t>(text.size()),
                     true);
        return true;
    } catch (...) {
        ecb->GetStream() << Dispatch::kXmlOutputFailed << std::flush;
        return false;
    }
}

uString RequestHandler::GetTaskId() {
    if (taskId.isEmpty()) taskId = ktLog::Instance()->NewId();
    return taskId;
}

void RequestHandler::SetTaskIdFromMessageId(const uString& messageId) {
    if (!taskId.isEmpty()) return;
    std::string id;
    for (char c : messageId.str()) {
        if (c != '\r' && c != '\n' && c != '\t' && c != ' ') id += c;
    }
    taskId = uString(id);
}

uString RequestHandler::GetCallerName() {
    if (!callerName.isEmpty()) return callerName;
    const char* address = nullptr;
    if (!ecb->ServerSupportFunction(SSF_GET_REMOTE_ADDR, nullptr, nullptr, &address) || !address)
        return callerName;
    const uString host = OsUtil::getHostNameOfAddress(address);
    callerName = host.isEmpty() ? uString(address) : host;
    return callerName;
}

uString RequestHandler::GetLogEntryUrl(const uString& entryId) const {
    return uString(Dispatch::kLogLinkPrefix) + webAppHostName() + uString(Dispatch::kLogLinkEntry) +
           entryId;
}

uString RequestHandler::GetLogTaskUrl(const char* task, bool useServerName) {
    uString host;
    if (useServerName) {
        char buffer[Dispatch::kServerNameSize] = {};
        std::uint32_t size = sizeof buffer;
        if (ecb->GetServerVariable(Dispatch::kServerNameVariable, buffer, &size)) {
            buffer[sizeof buffer - 1] = '\0';
            host = uString(buffer);
        }
    }
    if (host.isEmpty()) host = webAppHostName();
    const uString id = task ? uString(task) : GetTaskId();
    return uString(Dispatch::kLogLinkPrefix) + host + uString(Dispatch::kLogLinkTask) + id;
}

uString RequestHandler::DumpRequest() const {
    std::string dump;
    for (const auto& [name, value] : ecb->requestHeaders.All()) {
        dump += name + ":" + (isSecretHeader(name) ? std::string(Dispatch::kRedacted) : value);
        dump += kCrLf;
    }
    const char* method = ecb->lpszMethod;
    if (method && strcasecmp(method, Dispatch::kMethodGet) == 0) {
        if (ecb->lpszPathInfo && *ecb->lpszPathInfo) {
            dump += kCrLf;
            dump += ecb->lpszPathInfo;
        }
    } else if (ecb->lpbData && ecb->cbAvailable != 0 && !ecb->isHttps) {
        std::string body(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
        const char* type = ecb->lpszContentType ? ecb->lpszContentType : "";
        if (isMediaType(type, Dispatch::kFormContentType)) {
            body = redactForm(body);
        } else {
            body = redactXml(body);
        }
        dump += kCrLf;
        dump += boundedBody(std::move(body));
    }
    return uString(dump);
}

uString RequestHandler::FormatMessage(int messageId, const std::vector<uString>& args) const {
    return ktLog::GetMessageText(messageId, args, uString(GetLanguage(false)));
}

namespace {

// More look-ups than this kept by one thread start its list afresh (languages come from requests).
constexpr std::size_t kMaxKeptLookups = 256;

template <LocalizableKind K>
std::vector<uString> variantsOf(const uString& language, const uString& fileName) {
    return LocalizablePath<K>(uString(Dispatch::kResourceDir)).candidates(language, fileName);
}

}  // namespace

uString RequestHandler::GetLocalizedPath(std::int32_t kind, const uString& fileName) const {
    if (kind != Dispatch::kKindXml && kind != Dispatch::kKindXsl && kind != Dispatch::kKindHtml &&
        kind != Dispatch::kKindHelp)
        return uString();
    const std::string language = GetLanguage(false);
    // The paths tried for a look-up are kept per thread while the root is the same; which of
    // them opens is asked on every look-up, as before.
    thread_local std::unordered_map<std::string, std::vector<uString>> kept;
    std::string key = OsUtil::getEtcDir().str();
    key += '\0';
    key += static_cast<char>('0' + kind);
    key += language;
    key += '\0';
    const std::wstring& file = fileName.wstr();  // the side the paths are joined from
    key.append(reinterpret_cast<const char*>(file.data()), file.size() * sizeof(wchar_t));
    auto it = kept.find(key);
    if (it == kept.end()) {
        if (kept.size() >= kMaxKeptLookups) kept.clear();
        const uString lang(language);
        std::vector<uString> variants;
        switch (kind) {
            case Dispatch::kKindXml:
                variants = variantsOf<XML_FILE>(lang, fileName);
                break;
            case Dispatch::kKindXsl:
                variants = variantsOf<XSL_FILE>(lang, fileName);
                break;
            case Dispatch::kKindHtml:
                variants = variantsOf<HTML_FILE>(lang, fileName);
                break;
            default:
                variants = variantsOf<HELP_FILE>(lang, fileName);
                break;
        }
        it = kept.emplace(std::move(key), std::move(variants)).first;
    }
    return firstReadable(it->second);
}

xercesc::DOMDocument* RequestHandler::NewScratchDocument() {
    xercesc::DOMImplementation* impl =
        xercesc::DOMImplementationRegistry::getDOMImplementation(Dispatch::kScratchFeature);
    if (!impl) return nullptr;
    xercesc::DOMDocument* doc = impl->createDocument(xercesc::XMLPlatformUtils::fgMemoryManager);
    if (!doc) return nullptr;
    ownedDocuments.push_back(doc);
    doc->appendChild(doc->createElement(Dispatch::kScratchRoot));
    return doc;
}

void RequestHandler::AdoptDocument(xercesc::DOMDocument* doc) {
    if (doc) ownedDocuments.push_back(doc);
}

void RequestHandler::KeepParser(const smartPtr<xercesc::XercesDOMParser, 0>& parser) {
    keptParsers.push_back(parser);
}
