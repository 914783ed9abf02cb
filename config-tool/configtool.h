// ConfigTool: the configuration tool `ktasetup`. It checks whether the agent's settings exist,
// asks for the repository and its login in a terminal dialog or takes them from the
// environment (unattended mode), saves them through the settings store and reports. The tool
// is itself the input field through which every value is typed. One per process; the tool is
// single-threaded.
#pragma once

#include <initializer_list>
#include <string>

#include "config-tool/inputfield.h"

class ConfigTool : public InputField {
public:
    // Starts the XML library and the tool's event log; ends the process with status 1 when
    // either fails.
    ConfigTool();
    ~ConfigTool();

    // True when the settings name a repository, a login account or a password. Writes the
    // default log aging when it is missing; QVKTAUSEOLDCONF=1 makes the first check read the
    // legacy form of the settings file and rewrite it in the current form.
    bool isConfigured();
    // The full-screen dialog, when no configuration exists yet.
    void runDialog();
    // The dialog's prompts; true when the settings were confirmed and saved.
    bool promptSettings();
    // Settings from the environment; false when a required variable is missing.
    bool runUnattended();
    // Writes the fields into the settings file; true when the file was written.
    bool saveSettings();
    // Prints the closing lines; true when a configuration exists.
    bool reportStatus();
    // Writes the text to standard output as it stands and flushes it.
    void printMessage(const char* text);

private:
    enum class Answer { Yes, No, Ended };
    // Reads characters from standard input until 'Y' or 'N' (any case) or the input ends.
    Answer readAnswer();
    void clearRows(std::initializer_list<int> rows);

    std::string repository;
    std::string login;
    std::string password;
    std::string loginMode;
    bool configured;
};

// The text upper-cased (ASCII); the result lives in one static buffer that each call overwrites.
const char* upperCase(const char* text);
// True when QVMKPINSTALL, upper-cased, is "TRUE".
bool isUnattendedInstall();
