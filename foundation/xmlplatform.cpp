#include "foundation/xmlplatform.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <xalanc/XPath/XPathEvaluator.hpp>
#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAX2XMLReaderImpl.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "foundation/domparserpool.h"
#include "foundation/ktlog.h"
#include "foundation/memoryreserve.h"
#include "foundation/sourcecache.h"
#include "foundation/stylesheetcache.h"
#include "foundation/transformerpool.h"

namespace Xml {

namespace {

std::mutex& platformMutex() {
    static std::mutex m;
    return m;
}

// The XML libraries' allocations (Xalan's go through Xerces' manager too): through the memory
// reserve's rules, so that where memory runs out their small bookkeeping allocations wait for
// room instead of failing inside their destructors (memoryreserve.h).
class LibraryMemory : public xercesc::MemoryManager {
public:
    xercesc::MemoryManager* getExceptionMemoryManager() override { return this; }
    void* allocate(XMLSize_t size) override {
        void* p = OsUtil::allocateForLibrary(size);
        if (!p) throw xercesc::OutOfMemoryException();
        return p;
    }
    void deallocate(void* p) override { OsUtil::freeForLibrary(p); }
};

xercesc::MemoryManager* libraryMemory() {
    static auto* manager = new LibraryMemory;  // used until the process ends
    return manager;
}

int xercesStarts = 0;  // guarded by platformMutex
int xalanStarts = 0;   // guarded by platformMutex

void startXercesLocked() {
    if (xercesStarts == 0)
        xercesc::XMLPlatformUtils::Initialize(xercesc::XMLUni::fgXercescDefaultLocale, nullptr,
                                              nullptr, libraryMemory());
    ++xercesStarts;
}

void stopXercesLocked() {
    if (xercesStarts == 0) return;
    if (--xercesStarts > 0) return;
    dropIdleDomParsers();  // parsers must go before Xerces
    xercesc::XMLPlatformUtils::Terminate();
}

xercesc::SecurityManager& securityManager() {
    static xercesc::SecurityManager manager;  // default entity expansion limit
    return manager;
}

}  // namespace

void startXerces() {
    std::lock_guard<std::mutex> lock(platformMutex());
    startXercesLocked();
}

void stopXerces() {
    std::lock_guard<std::mutex> lock(platformMutex());
    stopXercesLocked();
}

void startXalan() {
    std::lock_guard<std::mutex> lock(platformMutex());
    if (xalanStarts > 0) {
        ++xalanStarts;
        return;
    }
    startXercesLocked();
    try {
        xalanc::XalanTransformer::initialize();
        try {
            xalanc::XPathEvaluator::initialize();
        } catch (...) {
            xalanc::XalanTransformer::terminate();
            throw;
        }
    } catch (...) {
        stopXercesLocked();
        throw;
    }
    xalanStarts = 1;
}

void stopXalan() {
    std::lock_guard<std::mutex> lock(platformMutex());
    if (xalanStarts == 0) return;
    if (--xalanStarts > 0) return;
    // Kept transformers, documents and compiled stylesheets must all go before Xalan.
    dropIdleTransformers();
    dropKeptSources();
    dropCompiledStylesheets();
    xalanc::XPathEvaluator::terminate();
    xalanc::XalanTransformer::terminate();
    stopXercesLocked();
}

void trimIdleXmlObjects(std::size_t keep) {
    // Under the start count's lock, so the libraries cannot stop while objects are destroyed.
    std::lock_guard<std::mutex> lock(platformMutex());
    if (xalanStarts > 0) trimIdleTransformers(keep);
    if (xercesStarts > 0) trimIdleParsers(keep);
}

void ownFileParser(xercesc::XercesDOMParser& parser) {
    parser.setLoadExternalDTD(false);
    parser.setDisableDefaultEntityResolution(true);
    parser.setSecurityManager(&securityManager());
}

xercesc::InputSource* NoExternalEntities::resolveEntity(const XMLCh*, const XMLCh*) {
    static const XMLByte kEmpty[] = "";
    return new xercesc::MemBufInputSource(kEmpty, 0, u"empty");
}

SafeSourceTreeLiaison::SafeSourceTreeLiaison(xalanc::XalanSourceTreeDOMSupport& support)
    : xalanc::XalanSourceTreeParserLiaison(support) {
    // Walks its own document map and its inner Xerces liaison's (primeLiaison).
    reset();
}

void primeLiaison(xalanc::XercesParserLiaison& liaison) { liaison.reset(); }

xercesc::SAX2XMLReaderImpl* SafeSourceTreeLiaison::createReader() {
    xercesc::SAX2XMLReaderImpl* reader = xalanc::XalanSourceTreeParserLiaison::createReader();
    reader->setFeature(xercesc::XMLUni::fgXercesLoadExternalDTD, false);
    reader->setFeature(xercesc::XMLUni::fgXercesDisableDefaultEntityResolution, true);
    reader->setProperty(xercesc::XMLUni::fgXercesSecurityManager, &securityManager());
    return reader;
}

std::u16string toXmlCh(const uString& text) {
    std::u16string out;
    for (wchar_t c : text.wstr()) {
        auto v = static_cast<std::uint32_t>(c);
        if (v > 0xFFFF && v <= 0x10FFFF) {
            v -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(v);
        }
    }
    return out;
}

uString fromXmlCh(const XMLCh* text, std::size_t length) {
    std::wstring out;
    for (std::size_t i = 0; i < length; ++i) {
        std::uint32_t v = text[i];
        if (v >= 0xD800 && v <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            v = 0x10000 + ((v - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        out += static_cast<wchar_t>(v);
    }
    return uString(out);
}

uString fromXmlCh(const XMLCh* text) {
    return text ? fromXmlCh(text, std::char_traits<char16_t>::length(text)) : uString();
}

void reportToLog(int msgId, const uString& data) {
    try {
        smartPtr<ktLog, 0> log = ktLog::Instance();
        if (!log.isNull()) {
            log->Write(KTALog::DataEvent(msgId, data));
            return;
        }
    } catch (...) {
        // Memory that ran out is said once a run where the request ends; a line for each report
        // it cost would say it again and again.
        if (OsUtil::handlingOutOfMemory()) return;
        // Otherwise it falls through: the report must not be lost with the log.
    }
    std::cerr << "ktagent: event " << msgId << " not logged: " << data.str() << std::endl;
}

}  // namespace Xml
