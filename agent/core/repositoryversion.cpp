/*
 * Asks the repository named in the settings for its version by posting the version call document,
 * trying a second path only when the first attempt failed without a login failure and took no
 * longer than the scaled time limit. Each attempt is a fresh client whose login state and failure
 * text are carried out to the caller. After a success, the version is read from the head of the
 * reply file the client left behind.
 */
#include "agent/core/repositoryversion.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <xercesc/dom/DOMDocument.hpp>

#include "agent/core/answerfailure.h"
#include "agent/core/clientconstants.h"
#include "agent/core/obelclient.h"
#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "foundation/outsidexml.h"
#include "foundation/strutil.h"
#include "foundation/xmlplatform.h"
#include "foundation/xpath.h"

namespace {

// Absent keys read as an empty string, so a missing repository setting ends the call early.
std::string setting(const SmCfg::Settings& settings, const char* key) {
    const uString* value = settings.find(key);
    return value ? value->str() : std::string();
}

// The version text of a reply file: its first 2047 bytes parsed as XML; "" when there is none.
std::string versionOfReply(const std::string& path) {
    std::string head;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[obel::kVersionReplyMax];
        // Only the bytes actually read are kept: a file that failed to open or is empty leaves
        // head empty and gives "".
        head.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
        std::fclose(f);
    }
    if (head.empty()) return "";
    Xml::XercesScope xerces;
    Xml::OutsideReading reading;
    reading.systemId = "reply";
    const Xml::OutsideDocument reply =
        Xml::readOutsideXml(head, Xml::OutsideSource::kPeer, reading);
    if (!reply) return "";
    // An XPath that matches nothing yields the empty default.
    return getXPathValue(reply.document(), obel::kVersionXPath, uString(""), "/");
}

}  // namespace

std::string RepositoryVersionCall(const std::string& localHost, const std::string& taskId) {
    return std::string(obel::kVersionCallStart) + localHost + obel::kVersionCallMiddle + taskId +
           obel::kVersionCallEnd;
}

std::int32_t getRepositoryVersion(std::int32_t& loginState, uString& text,
                                  const SmCfg::Settings& settings) {
    loginState = obel::kLoginNotTried;
    text = "";
    std::int32_t result = 0;
    try {
        const std::string repository = setting(settings, obel::kSettingRepository);
        const std::string user = setting(settings, obel::kSettingLoginName);
        const std::string password = setting(settings, obel::kSettingLoginPassword);
        const std::string mode = setting(settings, obel::kSettingLoginMode);
        // Without a repository nothing is posted: the result is 0, loginState stays kLoginNotTried
        // and text stays empty.
        if (repository.empty()) return 0;

        const auto start = std::chrono::steady_clock::now();
        const char* const paths[] = {obel::kRepositoryPath1, obel::kRepositoryPath2};
        for (int attempt = 0; attempt < 2; ++attempt) {
            // A first attempt that already used up the scaled limit ends the call, leaving its
            // failure text and result 0.
            if (attempt == 1 &&
                std::chrono::steady_clock::now() - start >
                    OsUtil::scaled(std::chrono::seconds(obel::kSecondAttemptLimitSeconds)))
                break;
            ObelClientPost client;
            client.SetExchangeKind(obel::ExchangeKind::kCall);
            if (!user.empty()) client.SetCredentials(user, password);
            client.SetLoginMode(mode);
            client.SetUrl(std::string(obel::kHttpsPrefix) + repository + obel::kHostPort +
                          paths[attempt]);
            client.SetBody(RepositoryVersionCall(OsUtil::getHostName().str(),
                                                 OsUtil::formatTime(OsUtil::kTimeSeconds).str()));
            client.SetContentKind(obel::kContentXml);
            try {
                client.Execute();
            } catch (const ObelClientLoginException&) {
                // The server still wants a login: an unanswered attempt.
            }
            loginState = client.GetLoginState();
            if (client.GetStatus() == obel::kStatusOk) {
                // Success on the first path gives 2, on the second 1.
                result = attempt == 0 ? 2 : 1;
                text = versionOfReply(client.GetFileName());
                break;
            }
            // Each failed attempt says why; a second one that follows speaks for both.
            text = answer_failure::eventData(client);
            // Either kind of login failure ends the call after the first attempt.
            if (attempt == 1 || loginState == obel::kLoginFailedKind1 ||
                loginState == obel::kLoginFailedKind2)
                break;
            // A login of this kind is closed before the second attempt builds its own client.
            if (loginState == obel::kLoginDoneKind2) ObelClient::Logout(repository);
        }
    } catch (...) {
        // Anything else ends the call with the result reached so far.
    }
    return result;
}
