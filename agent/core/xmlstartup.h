// The start and stop of the XML libraries shared by the service and the web-application object:
// one counted start of the XML parser, then one of the XSLT processor; stopped in reverse.
// Main thread only.
#pragma once

#include "foundation/ustring.h"

// Sets the flags of what started. On failure `error` holds the start-up error text.
bool startXmlLibraries(bool& xercesStarted, bool& xsltStarted, uString& error);
// Stops what the flags say was started and clears them.
void stopXmlLibraries(bool& xercesStarted, bool& xsltStarted);
