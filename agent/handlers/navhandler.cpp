/*
 * GETNavUIHandler and GETNavHeaderHandler follow the same path: parse the localized XML template,
 * set the localized stylesheet, pass the request's language and render the template document. The
 * header handler also passes the host name and the user's level, along with an operator flag, a
 * read-write flag and the lite repository links. The navigation stylesheet uses these values to
 * decide which links to show.
 */
#include "agent/handlers/navhandler.h"

#include "agent/core/dispatchconst.h"
#include "agent/core/handlerregistry.h"
#include "agent/handlers/handlerconst.h"
#include "agent/handlers/pagesupport.h"
#include "foundation/hostinfo.h"

namespace {

const XMLCh kUserLevelParam[] = u"userlevel";
// 'true' for a caller with read and write on OPER_READ_WRITE, which the routes of the operator's
// and the administrator's links demand besides the level.
const XMLCh kReadWriteParam[] = u"readwrite";

}  // namespace

GETNavUIHandler::GETNavUIHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}

GETNavUIHandler::~GETNavUIHandler() = default;

int GETNavUIHandler::Handle() {
    const std::string lang = GetLanguage(false);
    xercesc::DOMDocument* doc = PageSupport::parseTemplate(
        GetLocalizedPath(Dispatch::kKindXml, uString(PageConst::kFrameXml)), keptParsers);
    XSLTTransform transform;
    transform.setStylesheet(GetLocalizedPath(Dispatch::kKindXsl, uString(PageConst::kFrameXsl)));
    XSLTParameters params;
    params.add(XslParam::kLang, xslParamLiteral(lang));
    transform.setParameters(params);
    PageSupport::renderDocument(*this, transform, doc);
    return 1;
}

GETNavHeaderHandler::GETNavHeaderHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}

GETNavHeaderHandler::~GETNavHeaderHandler() = default;

int GETNavHeaderHandler::Handle() {
    const std::string lang = GetLanguage(false);
    xercesc::DOMDocument* doc = PageSupport::parseTemplate(
        GetLocalizedPath(Dispatch::kKindXml, uString(PageConst::kNavXml)), keptParsers);
    XSLTTransform transform;
    transform.setStylesheet(GetLocalizedPath(Dispatch::kKindXsl, uString(PageConst::kNavXsl)));

    const std::string level = GetHeader(PageConst::kUserLevelVar);
    // The comparison is exact; any level other than operator or administrator gives false.
    const bool isOperator = level == PageConst::kOperatorLevel || level == PageConst::kAdminLevel;
    XSLTParameters params;
    params.add(XslParam::kLang, xslParamLiteral(lang));
    // The web application object keeps the system's host name of the start; so does this.
    params.add(XslParam::kMachine, xslParamLiteral(OsUtil::getHostName().str()));
    params.add(XslParam::kOperator, isOperator ? XslParam::kTrueLiteral : XslParam::kFalseLiteral);
    params.add(kUserLevelParam, xslParamLiteral(level));
    std::string lite;
    // Only the variable's presence counts; its value is not used.
    if (OsUtil::getChildVariable(PageConst::kLiteEnvVar, lite))
        params.add(XslParam::kKtrLinks, XslParam::kTrueLiteral);
    // Both the read and the write bit must be held, so either one alone gives 'false'.
    params.add(kReadWriteParam,
               CanRead(Dispatch::kPrivReadWrite) && CanWrite(Dispatch::kPrivReadWrite)
                   ? XslParam::kTrueLiteral
                   : XslParam::kFalseLiteral);
    transform.setParameters(params);
    PageSupport::renderDocument(*this, transform, doc);
    return 1;
}

// Two routes lead to the same frame page.
static HandlerRegistrar<GETNavUIHandler> cgiRegistrar(PageConst::kRouteCgi, PageConst::kPageName);
static HandlerRegistrar<GETNavUIHandler> frameRegistrar(PageConst::kRouteFrame,
                                                        PageConst::kPageName);
static HandlerRegistrar<GETNavHeaderHandler> headerRegistrar(PageConst::kRouteNavHeader,
                                                             PageConst::kPageName);
