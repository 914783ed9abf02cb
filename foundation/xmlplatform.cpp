#include "foundation/xmlplatform.h"

#include <iostream>
#include <mutex>
#include <xalanc/XPath/XPathEvaluator.hpp>
#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAX2XMLReaderImpl.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLUni.hpp>

namespace Xml {

namespace {

std::mutex& platformMutex() {
    static std::mutex m;
    return m;
}

int xercesStarts = 0;  // guarded by platformMutex
int xalanStarts = 0;   // guarded by platformMutex

void startXercesLocked() {
    if (xercesStarts == 0) xercesc::XMLPlatformUtils::Initialize();
    ++xercesStarts;
}

void stopXercesLocked() {
    if (xercesStarts == 0) return;
    if (--xercesStarts == 0) xercesc::XMLPlatformUtils::Terminate();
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
    xalanc::XPathEvaluator::terminate();
    xalanc::XalanTransformer::terminate();
    stopXercesLocked();
}

void secureParser(xercesc::XercesDOMParser& parser) {
    parser.setLoadExternalDTD(false);
    parser.setDisableDefaultEntityResolution(true);
    parser.setSecurityManager(&securityManager());
}

xercesc::InputSource* NoExternalEntities::resolveEntity(const XMLCh*, const XMLCh*) {
    static const XMLByte kEmpty[] = "";
    return new xercesc::MemBufInputSource(kEmpty, 0, u"empty");
}

xercesc::SAX2XMLReaderImpl* SafeSourceTreeLiaison::createReader() {
    xercesc::SAX2XMLReaderImpl* reader = xalanc::XalanSourceTreeParserLiaison::createReader();
    reader->setFeature(xercesc::XMLUni::fgXercesLoadExternalDTD, false);
    reader->setFeature(xercesc::XMLUni::fgXercesDisableDefaultEntityResolution, true);
    reader->setProperty(xercesc::XMLUni::fgXercesSecurityManager, &securityManager());
    return reader;
}

void reportToLog(int msgId, const uString& data) {
    // TODO(xml): the process event log takes this over once it exists.
    std::cerr << "ktagent: XML layer event " << msgId << ": " << data.str() << std::endl;
}

}  // namespace Xml
