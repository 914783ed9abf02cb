/*
 * Starts the XML parser, then the XSLT processor, setting each flag only once its start returned.
 * It turns a library exception into error text from fixed prefixes plus the exception's type and
 * message. When XSLT fails after the parser started, xercesStarted stays true, so a later
 * stopXmlLibraries still stops the parser.
 */
#include "agent/core/xmlstartup.h"

#include <xalanc/PlatformSupport/XSLException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "agent/core/serviceconst.h"
#include "foundation/xmlplatform.h"
#include "foundation/xslt.h"

bool startXmlLibraries(bool& xercesStarted, bool& xsltStarted, uString& error) {
    try {
        Xml::startXerces();
        xercesStarted = true;
    } catch (const xercesc::XMLException& e) {
        error = uString(ServiceConst::kXercesInitError) + Xml::fromXmlCh(e.getMessage());
        return false;
    }
    try {
        initializeXslt();
        xsltStarted = true;
    } catch (const xalanc::XSLException& e) {
        error = uString(ServiceConst::kXslInitError) + uString(e.getType()) +
                uString(ServiceConst::kXslInitMessage) + Xml::fromXmlCh(e.getMessage().c_str());
        return false;
    } catch (const xercesc::XMLException& e) {
        error = uString(ServiceConst::kXslInitError) + Xml::fromXmlCh(e.getType()) +
                uString(ServiceConst::kXslInitMessage) + Xml::fromXmlCh(e.getMessage());
        return false;
    }
    return true;
}

void stopXmlLibraries(bool& xercesStarted, bool& xsltStarted) {
    if (xsltStarted) terminateXslt();
    if (xercesStarted) Xml::stopXerces();
    // Clearing both flags makes a second stop, such as a destructor after an explicit stop, do
    // nothing.
    xsltStarted = xercesStarted = false;
}
