// The shared services of the RequestHandler base: message pages, XML replies, task ids, caller
// names, log links, request dumps, message texts, localized resources, scratch documents.
#include <strings.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "agent/core/dispatchconst.h"
#include "agent/core/handlerregistry.h"
#include "agent/core/localizablepath.h"
#include "agent/core/requestbody.h"
#include "agent/core/requestdump.h"
#include "agent/core/requesthandler.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/memoryreserve.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"
#include "foundation/xslt.h"

namespace {

// Line break between dumped headers and before the dumped path or body.
const char kCrLf[] = "\r\n";

// The host name the web application object keeps: the system's host name.
uString webAppHostName() { return OsUtil::getHostName(); }

// Request headers a dump leaves out: cookies, credentials and the access rights.
bool isSecretHeader(const std::string& name) {
    // Names are compared without case. The rights variable's name is rebuilt from the current
    // application name on each call.
    return strcasecmp(name.c_str(), "HTTP_COOKIE") == 0 ||
           strcasecmp(name.c_str(), "HTTP_AUTHORIZATION") == 0 ||
           strcasecmp(name.c_str(), "HTTP_PROXY_AUTHORIZATION") == 0 ||
           strcasecmp(name.c_str(), rightsVariableName().c_str()) == 0 ||
           RequestDump::isSecretName(name);
}

}  // namespace

void RequestHandler::ShowMessage(int messageId, const uString& detail, const uString& link,
                                 const uString& redirParams) {
    ShowMessageWithArgs(messageId, std::vector<uString>(), detail, link, redirParams);
}

// Hands the message to the page registered at the message route rather than writing a reply
// itself.
void RequestHandler::ShowMessageWithArgs(int messageId, const std::vector<uString>& args,
                                         const uString& detail, const uString& link,
                                         const uString& redirParams) {
    CURLEncodedData params;
    params.Set(MsgPage::kMessageId, std::to_string(messageId));
    params.Set(MsgPage::kLinkHref, link.str());
    params.Set(MsgPage::kDetailInfo, detail.str());
    params.Set(MsgPage::kRedirParams, redirParams.str());
    // Arguments are numbered from 1: arguments {"a","b"} become parameters "%1"=a and "%2"=b.
    for (std::size_t i = 0; i < args.size(); ++i)
        params.Set("%" + std::to_string(i + 1), args[i].str());

    // The page registered at its route answers this handler's request.
    const HandlerRegistry::Entry* route =
        HandlerRegistry::Instance()->Match(Dispatch::kMessagePageRoute, "");
    // A logic_error leaves this function when the message route is missing.
    if (!route || !route->factory) throw std::logic_error("no message page is registered");
    // The page is made from this handler's own ecb, so the page's output answers this request.
    smartPtr<RequestHandler, 0> page = route->factory(ecb);
    page->SetParameters(params);
    page->Handle();
}

// A node that is not a document is sent as its whole owner document, through the localized
// identity stylesheet. A null node sends nothing and returns false.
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
        // Memory that ran out is the worker's to answer (503): the text alone would go out as a
        // reply without a status.
        if (OsUtil::handlingOutOfMemory()) throw;
        ecb->GetStream() << Dispatch::kXmlOutputFailed << std::flush;
        return false;
    }
}

// The id is taken from the log on first use, then reused for the handler's lifetime.
uString RequestHandler::GetTaskId() {
    if (taskId.isEmpty()) taskId = ktLog::Instance()->NewId();
    return taskId;
}

// Applies only when no task id is set yet. Carriage returns, line feeds, tabs and spaces are
// dropped: " ab c\r\n" becomes "abc".
void RequestHandler::SetTaskIdFromMessageId(const uString& messageId) {
    if (!taskId.isEmpty()) return;
    std::string id;
    for (char c : messageId.str()) {
        if (c != '\r' && c != '\n' && c != '\t' && c != ' ') id += c;
    }
    taskId = uString(id);
}

// The name is cached once found. The remote address is resolved to a host name; if that gives
// nothing, the address itself is used. When the address cannot be had, the empty name is not
// cached, so the next call asks again.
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
        // The last byte is forced to NUL after the read, so the text is terminated even when the
        // variable fills the buffer.
        char buffer[Dispatch::kServerNameSize] = {};
        std::uint32_t size = sizeof buffer;
        if (ecb->GetServerVariable(Dispatch::kServerNameVariable, buffer, &size)) {
            buffer[sizeof buffer - 1] = '\0';
            host = uString(buffer);
        }
    }
    // With no server name asked for, or none found, the link uses the system host name.
    if (host.isEmpty()) host = webAppHostName();
    const uString id = task ? uString(task) : GetTaskId();
    return uString(Dispatch::kLogLinkPrefix) + host + uString(Dispatch::kLogLinkTask) + id;
}

// Secret headers appear as the redaction marker. A GET adds its path info. Any other method adds
// the body when one is present, but never for an HTTPS request.
uString RequestHandler::DumpRequest() const {
    std::string dump;
    // Every text from outside is cut where the log could not carry it, and bounded.
    for (const auto& [name, value] : ecb->requestHeaders.All()) {
        dump += name + ":" +
                (isSecretHeader(name) ? std::string(Dispatch::kRedacted)
                                      : RequestDump::outsideText(value));
        dump += kCrLf;
    }
    const char* method = ecb->lpszMethod;
    if (method && strcasecmp(method, Dispatch::kMethodGet) == 0) {
        if (ecb->lpszPathInfo && *ecb->lpszPathInfo) {
            dump += kCrLf;
            dump += RequestDump::outsideText(ecb->lpszPathInfo);
        }
    } else if (ecb->lpbData && ecb->cbAvailable != 0 && !ecb->isHttps) {
        dump += kCrLf;
        dump += ecb->Body().dumpText();
    }
    return uString(dump);
}

uString RequestHandler::FormatMessage(int messageId, const std::vector<uString>& args) const {
    // The text is in the request's language.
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

// Kinds other than the four listed give an empty path.
uString RequestHandler::GetLocalizedPath(std::int32_t kind, const uString& fileName) const {
    if (kind != Dispatch::kKindXml && kind != Dispatch::kKindXsl && kind != Dispatch::kKindHtml &&
        kind != Dispatch::kKindHelp)
        return uString();
    const std::string language = GetLanguage(false);
    // The paths tried for a look-up are kept per thread while the root is the same; which of
    // them opens is asked on every look-up, as before.
    thread_local std::unordered_map<std::string, std::vector<uString>> kept;
    // Key layout: etc directory, NUL, kind digit, language, NUL, then the raw bytes of the wide
    // file name. The NULs keep neighbouring fields from running into each other.
    std::string key = OsUtil::getEtcDir().str();
    key += '\0';
    key += static_cast<char>('0' + kind);
    key += language;
    key += '\0';
    const std::wstring& file = fileName.wstr();  // the side the paths are joined from
    key.append(reinterpret_cast<const char*>(file.data()), file.size() * sizeof(wchar_t));
    auto it = kept.find(key);
    if (it == kept.end()) {
        // Reaching the limit drops every kept entry, not just the oldest.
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

// The document and its root element belong to the handler through ownedDocuments. Null is returned
// when no DOM implementation has the feature or creation fails.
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

// A null document is ignored rather than stored.
void RequestHandler::AdoptDocument(xercesc::DOMDocument* doc) {
    if (doc) ownedDocuments.push_back(doc);
}

// Stores a copy of the smart pointer in keptParsers for the handler's lifetime.
void RequestHandler::KeepParser(const smartPtr<xercesc::XercesDOMParser, 0>& parser) {
    keptParsers.push_back(parser);
}
