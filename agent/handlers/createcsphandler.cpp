#include "agent/handlers/createcsphandler.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "agent/core/dispatchconst.h"
#include "agent/core/handlerregistry.h"
#include "agent/core/localizablepath.h"
#include "agent/handlers/literepository.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"

namespace CreateCsp {

namespace {

// The next character of UTF-8 text at `at`, which moves behind it. A byte that does not start
// a complete, shortest-form sequence is taken alone as the character of its value.
std::uint32_t nextChar(const std::string& text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t extra = 0;
    std::uint32_t value = lead;
    std::uint32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, value = lead & 0x07, minimum = 0x10000;
    }
    bool ok = extra > 0 && at + extra < text.size();
    for (std::size_t i = 1; ok && i <= extra; ++i) {
        ok = (byte(at + i) & 0xC0) == 0x80;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if (ok && value >= minimum && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
        at += extra + 1;
        return value;
    }
    ++at;
    return lead;
}

// U+FFFE and U+FFFF are no XML characters: they are escaped like the characters below U+0100.
bool keptAsIs(std::uint32_t c) {
    return c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= 0x100 && c != 0xFFFE && c != 0xFFFF);
}

// A 16-bit unit (a surrogate too) in the three-byte form.
void appendThreeBytes(std::string& out, std::uint32_t unit) {
    out += static_cast<char>(0xE0 | (unit >> 12));
    out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (unit & 0x3F));
}

// One lock per output file: no request reads or sends another's half-written page.
std::mutex g_firstPageLock;
std::mutex g_creationLock;
std::mutex g_checkLock;

std::mutex& lockOf(const char* output) {
    const std::string name = output;
    if (name == kFirstPageOut) return g_firstPageLock;
    if (name == kCreationOut) return g_creationLock;
    return g_checkLock;
}

std::string cachePath(const char* name) {
    return OsUtil::getEtcDir().str() + Dispatch::kResourceDir + "/cache/" + name;
}

HandlerRegistrar<CreateCSPHandler> g_route(kRoute, "");

}  // namespace

std::string escapeParamText(const std::string& utf8) {
    std::string escaped;
    escaped.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) {
        const std::uint32_t c = nextChar(utf8, at);
        if (c > 0xFFFF) {
            // The stylesheet parameter reads UTF-8 as uString does, which has no four-byte
            // form: the character goes as its two surrogates, three bytes each, as uString
            // writes it.
            appendThreeBytes(escaped, 0xD800 + ((c - 0x10000) >> 10));
            appendThreeBytes(escaped, 0xDC00 + ((c - 0x10000) & 0x3FF));
        } else if (keptAsIs(c)) {
            OsUtil::appendUtf8(escaped, c);
        } else {
            char code[16];
            std::snprintf(code, sizeof code, "%02X", static_cast<unsigned>(c));
            escaped += std::string("%26%23x") + code + ";";
        }
    }
    return escaped;
}

std::string buildParamList(CURLEncodedData params) {
    std::string list;
    const std::size_t count = params.Size();
    NameValuePair p = params.First();
    // Walked by count: an empty name is skipped like any pair without a name, not taken for the
    // end of the list.
    for (std::size_t i = 0; i < count; ++i, p = params.Next()) {
        if (p.name.empty() || p.value.empty()) continue;
        list += "<param name='" + escapeParamText(p.name) + "' value='" + escapeParamText(p.value) +
                "'/>";
    }
    return list;
}

}  // namespace CreateCsp

CreateCSPHandler::CreateCSPHandler(CEcb* ecb) : RequestHandler(ecb, OPER_READ_WRITE) {}

CreateCSPHandler::CreateCSPHandler(const RequestHandler& other)
    : RequestHandler(other, OPER_READ_WRITE) {}

CreateCSPHandler::~CreateCSPHandler() = default;

int CreateCSPHandler::Handle() {
    using namespace CreateCsp;
    const CURLEncodedData params = GetParameters();
    const std::string page = params.Get(kPageParam);
    const std::string frame = params.Get(kFrameParam);

    if (!page.empty()) {
        renderAndSend(kFirstPageXsl, XSLTParameters(), liteCatalogPath(), kFirstPageOut);
    } else if (frame.empty()) {
        XSLTParameters xsl;
        xsl.add(u"paramlist", xslParamLiteral(buildParamList(params)));
        renderAndSend(kCreationXsl, xsl, OsUtil::getEtcDir().str() + kPlaceholder, kCreationOut);
    } else if (frame == kFrameTop) {
        sendHeaderFrame();
    } else if (frame == kFrameCheckCat) {
        XSLTParameters xsl;
        const bool busy = isCatalogBusy();
        if (busy) xsl.add(XslParam::kIsLocked, XslParam::kTrueLiteral);
        xsl.add(XslParam::kLang, xslParamLiteral(GetLanguage(false)));
        xsl.add(XslParam::kOperator, XslParam::kTrueLiteral);
        std::string os = params.Get(kOsParam);
        const std::size_t escapedLength = std::char_traits<char>::length(kEscapedDot);
        for (std::size_t at = os.find(kEscapedDot); at != std::string::npos;
             at = os.find(kEscapedDot, at))
            os.replace(at, escapedLength, ".");
        xsl.add(XslParam::kOsFilterKey, xslParamLiteral(os));
        renderAndSend(busy ? kBusyXsl : kCheckCatXsl, xsl, liteCatalogPath(), kCheckOut);
    }
    // Any other frame (the wizard's empty bottom frame) gets nothing from the handler.
    return 1;
}

void CreateCSPHandler::renderAndSend(const char* stylesheet, const XSLTParameters& params,
                                     const std::string& source, const char* output) {
    std::string page;
    bool rendered = false;
    {
        std::lock_guard<std::mutex> hold(CreateCsp::lockOf(output));
        std::ofstream file(CreateCsp::cachePath(output), std::ios::binary | std::ios::trunc);
        if (file) {
            XSLTTransform transform;
            transform.setStylesheet(GetLocalizedPath(Dispatch::kKindXsl, stylesheet));
            transform.setParameters(params);
            std::ostringstream out;
            rendered = transform.applyTransform(source, &out);
            if (rendered) {
                page = out.str();
                file.write(page.data(), static_cast<std::streamsize>(page.size()));
            }
        }
    }
    if (!rendered) {
        ShowMessage(Dispatch::kMsgRenderFailed, uString(), uString(), uString());
        return;
    }
    SendResponse(kContentTypeHtml.c_str(), page.data(), static_cast<std::uint32_t>(page.size()),
                 false);
}

void CreateCSPHandler::sendHeaderFrame() {
    const uString path = LocalizablePath<HTML_FILE>(uString()).resolve(
        uString(GetLanguage(false)), uString(CreateCsp::kHeaderPage));
    const std::string& file = path.str();
    // No header page in any language, or one that links out of its folder: the not-found page.
    // The real path checked is the one handed over.
    const std::string real = path.isEmpty()
                                 ? std::string()
                                 : OsUtil::realPathInside(file, file.substr(0, file.rfind('/')));
    if (real.empty()) {
        LogRequestEvent(Dispatch::kMsgNotServed, ktLog::NoArgs, uString());
        ShowMessage(Dispatch::kMsgNotServed, DumpRequest(), uString(), uString());
        return;
    }
    SendHeader(CreateCsp::kHtmlHeader);
    SendFile(real.c_str(), false);
}
