/*
 * Implements the tool's steps over the settings store in the root's settings directory.
 * isConfigured reads the repository, login and password, rewriting a legacy file once when asked.
 * saveSettings writes every field together with the default log aging. runUnattended fills the
 * fields from the environment before saving. promptSettings loops through the terminal prompts
 * until the data is confirmed or input ends. The constructor must run before any of these, since
 * it starts the XML library and the event log, and the destructor stops the XML library.
 */
#include "config-tool/configtool.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "config-tool/screen.h"
#include "config-tool/setupconst.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/root.h"
#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"

namespace sc = setupconst;

namespace {

std::string settingsDir() { return OsUtil::underRoot(sc::kSettingsDir); }

std::string envOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

const char* upperCase(const char* text) {
    static std::string upper;
    upper = text ? text : "";
    // Each character goes through unsigned char because toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.c_str();
}

bool isUnattendedInstall() {
    const char* v = std::getenv(sc::kEnvUnattended);
    // The comparison ignores case through upperCase, so "true", "True" and "TRUE" all select
    // unattended mode.
    return v && std::strcmp(upperCase(v), "TRUE") == 0;
}

ConfigTool::ConfigTool() : configured(false) {
    try {
        Xml::startXerces();
        const uString logFile = OsUtil::getLogFilePath();
        ktLog::GetInstance(sc::kLogRootElement, sc::kLogVersion, sc::kLogIdPrefix,
                           OsUtil::underRoot(sc::kMessageFile), logFile);
    } catch (...) {
        // Without the XML library or the event log the settings store cannot work.
        std::exit(1);
    }
}

ConfigTool::~ConfigTool() { Xml::stopXerces(); }

void ConfigTool::printMessage(const char* text) {
    std::cout << text;
    std::cout.flush();
}

bool ConfigTool::isConfigured() {
    bool legacy = false;
    const char* old = std::getenv(sc::kEnvUseOldConf);
    // Only the exact value "1" asks for the legacy form, and it is reset to "0" in the environment
    // so that later checks in this process read the current form.
    if (old && std::strcmp(old, "1") == 0) {
        setenv(sc::kEnvUseOldConf, "0", 1);
        legacy = true;
    }
    try {
        SmCfg cfg(settingsDir().c_str(), legacy);
        const uString repo = cfg.getValue(sc::kKeyRepository);
        const uString account = cfg.getValue(sc::kKeyLogin);
        const uString secret = cfg.getValue(sc::kKeyPassword);
        // A missing aging entry is filled and saved even during a check, so the default exists
        // after the first successful check.
        if (cfg.getValue(sc::kKeyAgingDays).isEmpty()) {
            cfg.setValue(sc::kKeyAgingDays, sc::kLogAgingDays);
            cfg.save();
        }
        if (legacy) cfg.save();
        // Any one of the three values being non-empty counts as configured; loginMode is not
        // looked at.
        configured = !repo.isEmpty() || !account.isEmpty() || !secret.isEmpty();
    } catch (...) {
        // A store that cannot be read counts as no configuration.
        configured = false;
    }
    return configured;
}

bool ConfigTool::saveSettings() {
    try {
        SmCfg cfg(settingsDir().c_str());
        cfg.setValue(sc::kKeyRepository, repository);
        cfg.setValue(sc::kKeyLogin, login);
        cfg.setValue(sc::kKeyPassword, password);
        cfg.setValue(sc::kKeyLoginMode, loginMode);
        // The aging is reset to the default on every save, whatever was stored before.
        cfg.setValue(sc::kKeyAgingDays, sc::kLogAgingDays);
        return cfg.save();
    } catch (...) {
        return false;
    }
}

bool ConfigTool::runUnattended() {
    const std::string server = envOrEmpty(sc::kEnvServer);
    const std::string account = envOrEmpty(sc::kEnvLoginId);
    const std::string secret = envOrEmpty(sc::kEnvLoginPassword);
    bool error = false;
    // With no server nothing is checked or saved; with a server, both a missing login and a
    // missing password are reported when both are absent.
    if (!server.empty()) {
        if (account.empty()) {
            printMessage(sc::kTextNeedLoginId);
            error = true;
        }
        if (secret.empty()) {
            printMessage(sc::kTextNeedPassword);
            error = true;
        }
    }
    if (!error && !server.empty()) {
        repository = server;
        login = account;
        password = secret;
        const char* overwrite = std::getenv(sc::kEnvOverwrite);
        // Existing settings are kept only when the overwrite variable is "no" in any case and a
        // configuration already exists; isConfigured runs only when the variable says no.
        const bool keepOld = overwrite && strcasecmp(overwrite, "no") == 0 && isConfigured();
        if (!keepOld) saveSettings();
    }
    // True also when no server was given, because only a missing login or password counts as an
    // error.
    return !error;
}

bool ConfigTool::reportStatus() {
    const bool ok = isConfigured();
    if (!ok) {
        printMessage(sc::kTextNotConfigured1);
        printMessage(sc::kTextNotConfigured2);
    }
    // The closing text is printed whether or not a configuration exists.
    printMessage(sc::kTextSetupDone);
    return ok;
}

void ConfigTool::runDialog() {
    startScreen();
    // The prompts appear only when nothing is configured yet; otherwise only the end text is
    // shown.
    if (!isConfigured()) {
        clearScreen();
        printText(sc::kTextHeading);
        const bool saved = promptSettings();
        printText(saved ? sc::kTextComplete : sc::kTextFailed);
        waitForKey(sc::kTextPressKey);
    }
    printText(sc::kTextDialogEnd);
    endScreen();
}

ConfigTool::Answer ConfigTool::readAnswer() {
    for (;;) {
        const int c = std::getchar();
        // Any other character, a newline included, is skipped, so typing "yes" returns Yes at the
        // 'y' and leaves the rest unread.
        if (c == EOF) return Answer::Ended;
        const int upper = std::toupper(c);
        if (upper == 'Y') return Answer::Yes;
        if (upper == 'N') return Answer::No;
    }
}

void ConfigTool::clearRows(std::initializer_list<int> rows) {
    for (int r : rows) {
        moveCursor(r, 0);
        clearToEndOfLine();
    }
}

bool ConfigTool::promptSettings() {
    fitToScreen();
    for (;;) {
        printText(sc::kTextRepository);
        printText(sc::kTextOptionLine1);
        printText(sc::kTextOptionLine2);
        printText(sc::kTextOption);

        echoOn();
        setPosition(sc::kRowRepository, sc::kFieldColumn);
        repository = readLine();

        std::string option;
        echoOn();
        for (;;) {
            setPosition(sc::kRowOption, sc::kFieldColumn);
            option = readLine();
            moveCursor(sc::kRowOptionAnswer, 0);
            clearToEndOfLine();
            if (inputEnded()) return false;
            // Only the two option texts leave this loop; anything else shows the bad-option text
            // and reads the option again at the same place.
            if (option == sc::kOptionPassword || option == sc::kOptionCertificate) break;
            printText(sc::kTextBadOption);
        }

        const bool byPassword = option == sc::kOptionPassword;
        if (byPassword) {
            loginMode = sc::kLoginByPassword;
            printText(sc::kTextPasswordChosen);
            printText(sc::kTextLogin);
            printText(sc::kTextPassword);
            printText(sc::kTextConfirmPassword);
            for (;;) {
                setPosition(sc::kRowLogin, sc::kFieldColumn);
                login = readLine();
                moveCursor(sc::kRowMessages, 0);
                clearToEndOfLine();
                if (inputEnded()) return false;
                // An empty login is accepted only when no repository was given.
                if (!login.empty() || repository.empty()) break;
                printText(sc::kTextLoginNotSet);
            }
        } else {
            loginMode = sc::kLoginByCertificate;
            printText(sc::kTextCertificateChosen);
        }

        echoOff();
        if (byPassword) {
            for (;;) {
                setPosition(sc::kRowPassword, sc::kFieldColumn);
                password = readSecret();
                setPosition(sc::kRowConfirmPassword, sc::kFieldColumn);
                const std::string confirmation = readSecret();
                moveCursor(sc::kRowMessages, 0);
                clearToEndOfLine();
                if (inputEnded()) return false;
                // When the login is empty, the two entries need not match.
                if (password == confirmation || login.empty()) break;
                printText(sc::kTextPasswordMismatch);
            }
        }

        echoOn();
        printText(sc::kTextConfirmData);
        Answer answer = readAnswer();
        // Confirming with an empty repository shows a three-line warning and reads a second
        // answer. No clears the rows and restarts the prompts, Yes goes on to save, and end of
        // input returns false below.
        if (answer == Answer::Yes && repository.empty()) {
            const char* warning[] = {sc::kTextWarning1, sc::kTextWarning2, sc::kTextWarning3};
            const int rows[] = {sc::kRowMessages, sc::kRowWarning2, sc::kRowWarning3};
            for (int i = 0; i < 3; ++i) {
                moveCursor(rows[i], 0);
                clearToEndOfLine();
                printText(warning[i]);
            }
            answer = readAnswer();
            if (answer == Answer::No) {
                clearRows({sc::kRowOptionAnswer, sc::kRowLogin, sc::kRowPassword,
                           sc::kRowConfirmPassword, sc::kRowMessages, sc::kRowWarning2,
                           sc::kRowWarning3, sc::kRowRepository});
                continue;
            }
        } else if (answer == Answer::No) {
            // No clears every answered row and starts again from the repository prompt.
            clearRows({sc::kRowOptionAnswer, sc::kRowLogin, sc::kRowPassword,
                       sc::kRowConfirmPassword, sc::kRowMessages, sc::kRowRepository});
            continue;
        }
        // From here the answer is either Yes, including a Yes given after the warning, or Ended.
        if (answer == Answer::Ended) return false;
        printText("\n");
        return saveSettings();
    }
}
