// Fixed ids, codes and texts of request dispatch: classification, the handler registry, the
// error replies and the handler services. Constants only.
#pragma once

#include <cstdint>

namespace Dispatch {

// Message ids of the message table.
constexpr int kMsgNotServed = 701;
constexpr int kMsgAccessDenied = 702;
constexpr int kMsgXmlError = 703;
constexpr int kMsgPageFailed = 704;
constexpr int kMsgInternalError = 706;
constexpr int kMsgLoginFailed = 708;
constexpr int kMsgRenderFailed = 971;

// HTTP statuses of the error replies.
constexpr std::uint32_t kStatusForbidden = 403;
constexpr std::uint32_t kStatusNotFound = 404;
constexpr std::uint32_t kStatusNotAllowed = 405;
constexpr std::uint32_t kStatusInternalError = 500;

// Error code of a CIM-XML call that no handler serves.
constexpr int kCimCodeNotSupported = 17;

// Privilege names the access check asks the rights service about.
constexpr char kPrivReadOnly[] = "READ_ONLY";
constexpr char kPrivReadWrite[] = "OPER_READ_WRITE";

// Classification.
constexpr char kMethodGet[] = "GET";
constexpr char kMethodPost[] = "POST";
constexpr char kFormContentType[] = "application/x-www-form-urlencoded";
constexpr char kXmlContentType1[] = "text/xml";
constexpr char kXmlContentType2[] = "application/xml";
constexpr char kPlainContentType[] = "text/plain";
constexpr char kRequestSourceName[] = "request";
constexpr char kCimOperationHeader[] = "CIMOperation";
constexpr char kCimOperationVariable[] = "HTTP_CIMOPERATION";
constexpr char kCimOperationMethodCall[] = "MethodCall";
constexpr char kRootCim[] = "CIM";
constexpr char16_t kRootMethod[] = u"method";
constexpr char16_t kAttrName[] = u"name";
constexpr char16_t kAttrType[] = u"type";
constexpr char kTypeCall[] = "call";
constexpr char16_t kElemCaller[] = u"caller";
constexpr char16_t kAttrTaskId[] = u"taskid";
constexpr char16_t kElemMessage[] = u"MESSAGE";
constexpr char16_t kAttrId[] = u"ID";
constexpr char16_t kElemMethodCall[] = u"METHODCALL";
constexpr char16_t kElemIMethodCall[] = u"IMETHODCALL";
constexpr char16_t kAttrCimName[] = u"NAME";

// Variables of the check of where a form post comes from.
constexpr char kFetchSiteVariable[] = "HTTP_SEC_FETCH_SITE";
constexpr char kOriginVariable[] = "HTTP_ORIGIN";
constexpr char kRefererVariable[] = "HTTP_REFERER";
constexpr char kHostVariable[] = "HTTP_HOST";
constexpr char kHttpsVariable[] = "HTTPS";
constexpr std::uint32_t kOriginVariableSize = 2048;

// Registry: the name of an entry that serves every path below its own.
constexpr char kAnyBelow[] = "*";
// What a front route's Handle returns when it leaves the request to the classification.
constexpr int kNotAnswered = -1;

// The message page: its route, through which the handler services reach it.
constexpr char kMessagePageRoute[] = "/ktagent/msg";

// Unmatched GETs: paths that are never handed out as files.
constexpr char kCgiBin[] = "cgi-bin";
// Paths of the web application, which the host serves from the page folder.
constexpr char kAppPathPrefix[] = "/ktagent/";

// Handler services.
constexpr char kResourceDir[] = "sm";
constexpr char kFallbackLanguage[] = "en";
constexpr char kIdentityStylesheet[] = "identity.xsl";
constexpr char kLogLinkPrefix[] = "https://";
constexpr char kLogLinkEntry[] = ":7443/cgi-bin/ktagent/cgi?legacyuri=/ktagent/log&entry=";
constexpr char kLogLinkTask[] = ":7443/cgi-bin/ktagent/cgi?legacyuri=/ktagent/log&taskid=";
constexpr char kServerNameVariable[] = "SERVER_NAME";
constexpr std::uint32_t kServerNameSize = 256;
constexpr char kUserVariable[] = "HTTP_QVWRX_USER";
constexpr char kXmlOutputFailed[] = "exception thrown generating output";
constexpr char16_t kScratchFeature[] = u"Core 2.0";
constexpr char16_t kScratchRoot[] = u"dummy";

// Resource kinds of RequestHandler::GetLocalizedPath.
constexpr std::int32_t kKindXml = 1;
constexpr std::int32_t kKindXsl = 2;
constexpr std::int32_t kKindHelp = 3;
constexpr std::int32_t kKindHtml = 4;

// Request dumps: what stands for a left-out value.
constexpr char kRedacted[] = "***";

}  // namespace Dispatch

// Parameter names of the message page, shared with the services that delegate to it.
namespace MsgPage {
constexpr char kMessageId[] = "messageId";
constexpr char kLinkHref[] = "linkHref";
constexpr char kDetailInfo[] = "detailInfo";
constexpr char kRedirParams[] = "redirParams";
}  // namespace MsgPage
