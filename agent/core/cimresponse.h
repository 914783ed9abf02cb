// The CIM-XML SIMPLERSP reply text, used for the error replies of CIM-XML calls and by the
// CIM-XML handlers for their own replies. Stateless.
#pragma once

#include "agent/core/requesthandler.h"
#include "foundation/ustring.h"

// The reply to the call in `data`; with a code other than 0 it carries an ERROR element with
// the code and the description. The empty text when `data` holds no call. The message id,
// method name and description are written XML-escaped.
uString buildCimResponse(const CimXmlData& data, int code, const char* description);
