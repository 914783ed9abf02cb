/*
 * Builds the CIM-XML reply to a METHODCALL or IMETHODCALL. The reply holds one MESSAGE carrying
 * the call's id and a SIMPLERSP, inside which sits a response element of the matching kind named
 * after the method. That element is empty on success or wraps an ERROR. Every line but the last
 * ends in CRLF.
 */
#include "agent/core/cimresponse.h"

#include <string>

#include "foundation/ktlog.h"

namespace {

const char kCrLf[] = "\r\n";

}  // namespace

uString buildCimResponse(const CimXmlData& data, int code, const char* description) {
    // Any other call kind gives the empty text, which is built without looking at code or
    // description.
    if (data.callKind != CimXmlData::kMethodCall && data.callKind != CimXmlData::kIMethodCall)
        return uString();
    const std::string tag =
        data.callKind == CimXmlData::kIMethodCall ? "IMETHODRESPONSE" : "METHODRESPONSE";
    const std::string id = logEscapeText(data.messageId).str();
    const std::string name = logEscapeText(data.methodName).str();

    std::string text;
    text += "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    text += kCrLf;
    text += "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">";
    text += kCrLf;
    text += "   <MESSAGE ID=\"" + id + "\" PROTOCOLVERSION=\"1.0\">" + kCrLf;
    text += std::string("      <SIMPLERSP>") + kCrLf;
    // Code 0 writes a self-closing response element. For example, code 17 with a null description
    // writes CODE="17" DESCRIPTION="".
    if (code != 0) {
        const std::string desc = logEscapeText(uString(description ? description : "")).str();
        text += "         <" + tag + " NAME=\"" + name + "\">" + kCrLf;
        text += "            <ERROR CODE=\"" + std::to_string(code) + "\" DESCRIPTION=\"" + desc +
                "\" />" + kCrLf;
        text += "         </" + tag + ">" + kCrLf;
    } else {
        text += "         <" + tag + " NAME=\"" + name + "\"/>" + kCrLf;
    }
    text += std::string("      </SIMPLERSP>") + kCrLf;
    text += std::string("   </MESSAGE>") + kCrLf;
    text += "</CIM>";
    return uString(text);
}
