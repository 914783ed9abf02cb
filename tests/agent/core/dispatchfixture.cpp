/*
 * Sets up the fixture the dispatch tests share. The constructor resets the log and message-table
 * singletons, starts Xalan, copies the message file and two stylesheets into the temporary root,
 * and installs dispatchRequest as the handler. The destructor removes the handler and resets the
 * singletons again. run turns variables and body lines into a request document, calls the
 * extension and collects the reply's header, body and file flag.
 */
#include "tests/agent/core/dispatchfixture.h"

#include "agent/core/ecb.h"
#include "agent/core/httpexception.h"
#include "agent/core/requesthandler.h"
#include "foundation/ktlog.h"
#include "foundation/msgtable.h"
#include "foundation/paths.h"
#include "tests/support/tempdir.h"

namespace dispatchtest {

const char kReadOnlyRights[] = "READ_ONLY:10;OPER_READ_WRITE:10";
const char kReadWriteRights[] = "READ_ONLY:10;OPER_READ_WRITE:11";

std::uint32_t dispatchRequest(_EXTENSION_CONTROL_BLOCK* raw) {
    CEcb ecb(raw);
    // The handler is created outside the try block, so an exception from Create leaves this
    // function instead of becoming an error reply.
    smartPtr<RequestHandler, 0> handler = RequestHandler::Create(&ecb);
    try {
        // CheckAccess runs first, then CheckOrigin, and only then Handle. An HttpException from
        // either check goes out through SendError, so Handle never runs for a refused caller.
        handler->CheckAccess();
        handler->CheckOrigin();
        return handler->Handle();
    } catch (const HttpException& e) {
        return handler->SendError(e);
    } catch (...) {
        return handler->SendInternalError();
    }
}

std::string Reply::status() const {
    const std::string tag = "Status: ";
    const std::size_t at = header.find(tag);
    if (at == std::string::npos) return "";
    // For "Status: 404 Not Found\r\n\r\n" the tag starts at 0 and the CRLF at 21, so the length is
    // 21-0-8=13, which gives "404 Not Found". If no CRLF follows, find returns npos and substr
    // takes the rest of the header.
    return header.substr(at + tag.size(), header.find("\r\n", at) - at - tag.size());
}

Vars getVars(const std::string& path, const std::string& query, const std::string& rights) {
    Vars vars = {{"REQUEST_METHOD", "GET"}, {"SCRIPT_URL", path}, {"HTTP_ktagent_Prop", rights}};
    // An empty query leaves QUERY_STRING out altogether rather than sending it empty.
    if (!query.empty()) vars.push_back({"QUERY_STRING", query});
    return vars;
}

Vars postVars(const std::string& path, const std::string& type, const std::string& body,
              const std::string& rights) {
    // The body is not among the variables; callers pass it to run as data, and CONTENT_LENGTH only
    // reports its size.
    return {{"REQUEST_METHOD", "POST"},
            {"SCRIPT_URL", path},
            {"CONTENT_TYPE", type},
            {"CONTENT_LENGTH", std::to_string(body.size())},
            {"HTTP_ktagent_Prop", rights}};
}

DispatchTest::DispatchTest() {
    ktLog::ResetInstanceForTests();
    MsgTable::ResetInstanceForTests();
    xalan_ = std::make_unique<Xml::XalanScope>();
    const std::string src = testsupport::sourceDir() + "/data/";
    // The message file is written before the log instance is made further down.
    testsupport::writeFile(OsUtil::getMessageFilePath().str(),
                           testsupport::readFile(src + "ktagent.msg"));
    installResource("xsl", "msg.xsl", testsupport::readFile(src + "sm/xsl/msg.xsl"));
    installResource("xsl", "identity.xsl", testsupport::readFile(src + "identity.xsl"));
    ktLog::Instance();  // the process log and message table, as the agent's start-up makes them
    agenttest::setHandler(&dispatchRequest);
}

DispatchTest::~DispatchTest() {
    // The handler is cleared first, so no request reaches dispatchRequest while the singletons are
    // being reset.
    agenttest::setHandler(nullptr);
    ktLog::ResetInstanceForTests();
    MsgTable::ResetInstanceForTests();
}

Reply DispatchTest::run(const Vars& vars, const std::vector<std::string>& data) {
    smartPtr<CgiObel::HttpRequest, 0> request =
        CgiObel::HttpRequest::Create(agenttest::document(vars, data));
    request->CallExtension();
    Reply reply;
    reply.header = request->GetResponseHeaderText();
    reply.body = request->GetResponseBody();
    // When the kind is kPartFile, body holds the path handed to the front end, not the content.
    reply.isFile = request->GetResponseKind() == CgiObel::kPartFile;
    return reply;
}

void DispatchTest::installResource(const std::string& dir, const std::string& name,
                                   const std::string& text) {
    testsupport::writeFile(OsUtil::getEtcDir().str() + "sm/" + dir + "/" + name, text);
}

std::string DispatchTest::logText() const {
    return testsupport::readFile(OsUtil::getLogFilePath().str());
}

}  // namespace dispatchtest
