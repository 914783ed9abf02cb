// XSLT rendering through Xalan: an XSLTTransform holds a stylesheet path and its parameters and
// runs a document in memory, a file or any input source through it into a stream. One object
// per thread at a time; transforms on different objects run concurrently, sharing the
// process's compiled stylesheets (foundation/stylesheetcache.h).
// Parameter values reach Xalan only as quoted XPath string literals (xslParamLiteral).
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <xalanc/XSLT/XSLTInputSource.hpp>
#include <xalanc/XalanDOM/XalanDOMString.hpp>
#include <xercesc/dom/DOMDocument.hpp>

#include "foundation/ustring.h"

// Names of stylesheet parameters shared by the pages and events, and the fixed values that are
// already literals.
namespace XslParam {
constexpr const XMLCh kTaskId[] = u"taskId";
constexpr const XMLCh kReadOnly[] = u"readOnly";
constexpr const XMLCh kZaphVersion[] = u"zaphversion";
constexpr const XMLCh kEntryId[] = u"entryId";
constexpr const XMLCh kShowRefresh[] = u"showRefresh";
constexpr const XMLCh kMsgId[] = u"msgId";
constexpr const XMLCh kLinkHref[] = u"linkHref";
constexpr const XMLCh kDetailInfo[] = u"detailInfo";
constexpr const XMLCh kMsgText[] = u"msgText";
constexpr const XMLCh kLang[] = u"lang";
constexpr const XMLCh kMachine[] = u"machine";
constexpr const XMLCh kOperator[] = u"operator";
constexpr const XMLCh kUserLevel[] = u"userlevel";
constexpr const XMLCh kMessageId[] = u"messageId";
constexpr const XMLCh kSystemIpAddr[] = u"systemIpAddr";
constexpr const XMLCh kLogHref[] = u"logHref";
constexpr const XMLCh kStartMsgId[] = u"startMsgId";
constexpr const XMLCh kEndMsgId[] = u"endMsgId";
constexpr const XMLCh kTimeStamp[] = u"timeStamp";
constexpr const XMLCh kEventDesc[] = u"eventDesc";
constexpr const XMLCh kEventId[] = u"eventId";
constexpr const XMLCh kCallerTaskId[] = u"callerTaskId";
constexpr const XMLCh kCallerLogHref[] = u"callerLogHref";
constexpr const XMLCh kMsgNoEntries[] = u"msgNoEntries";
constexpr const XMLCh kTrueLiteral[] = u"'true'";
constexpr const XMLCh kFalseLiteral[] = u"'false'";
constexpr const XMLCh kDownloadCompleteLiteral[] = u"'DownloadComplete'";
constexpr const XMLCh kInstallCompleteLiteral[] = u"'InstallComplete'";
constexpr const XMLCh kRedirParams[] = u"redirParams";
constexpr const XMLCh kRetry[] = u"retry";
// The task pages' first and last message ids, as literals; fixed, so no thread ever sets them.
constexpr const XMLCh kTaskStartMsgIdLiteral[] = u"'20'";
constexpr const XMLCh kTaskEndMsgIdLiteral[] = u"'24'";
constexpr const XMLCh kWatchFolder[] = u"watchfolder";
constexpr const XMLCh kRepository[] = u"repository";
constexpr const XMLCh kCreatedDt[] = u"created_dt";
constexpr const XMLCh kKtrLinks[] = u"ktrlinks";
constexpr const XMLCh kKey[] = u"key";
constexpr const XMLCh kIsLocked[] = u"is_locked";
constexpr const XMLCh kOsFilterKey[] = u"os_filter_key";
}  // namespace XslParam

// The value as a single-quoted XPath string literal with &, ', ", < and > written as character
// references; one pair of outer quotes of the value is dropped first. Null or "" give "".
xalanc::XalanDOMString xslParamLiteral(const char* value);
xalanc::XalanDOMString xslParamLiteral(const std::string& value);
// The text a stylesheet works with for such a parameter once it has turned the five references
// back into their characters (the "plain" template of the pages and events).
uString xslParamText(const std::string& value);

// Counted start and stop of Xalan (and the Xerces start it needs); a stop after the last one
// has no effect. Thread-safe.
void initializeXslt();
void terminateXslt();

struct XalanDOMStringLess {
    bool operator()(const xalanc::XalanDOMString& a, const xalanc::XalanDOMString& b) const;
};

// Stylesheet parameters by name, in the names' 16-bit character order.
class XSLTParameters
    : public std::map<xalanc::XalanDOMString, xalanc::XalanDOMString, XalanDOMStringLess> {
public:
    XSLTParameters() = default;
    XSLTParameters(const XSLTParameters&) = default;
    XSLTParameters& operator=(const XSLTParameters&) = default;
    virtual ~XSLTParameters() = default;

    // Keeps the first value of a name.
    void add(const xalanc::XalanDOMString& name, const xalanc::XalanDOMString& value);
    void add(const XMLCh* name, const xalanc::XalanDOMString& value);
    void add(const XMLCh* name, const XMLCh* value);
};

class XSLTTransform {
public:
    XSLTTransform() = default;

    void setStylesheet(const uString& path) { stylesheet_ = path; }
    const uString& stylesheet() const { return stylesheet_; }
    void setParameters(const XSLTParameters& parameters) { parameters_ = parameters; }

    // True only when Xalan reports success; the stream then holds the whole result.
    // Exceptions are logged and give false.
    bool applyTransform(xercesc::DOMDocument* doc, std::ostream* out);
    // The file at a path, read as a file path: no character of its name is read as a URI's.
    bool applyTransform(const std::string& xmlPath, std::ostream* out);
    bool applyTransform(const xalanc::XSLTInputSource& input, std::ostream* out);

private:
    XSLTParameters parameters_;
    uString stylesheet_;
};
