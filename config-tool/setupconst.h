// Fixed texts, key codes, paths and environment names of the configuration tool, kept in one
// place. Constants only; safe to share.
#pragma once

namespace setupconst {

// Key codes the line input field acts on (the screen library's values; checked against them
// where the screen library is included).
constexpr int kKeyLineFeed = 10;
// Enter has its own key code, distinct from the line feed of 10 (the "\n" character), so each
// needs its own test.
constexpr int kKeyEnter = 343;
constexpr int kKeyLeft = 260;
constexpr int kKeyRight = 261;
constexpr int kKeyBackspace = 263;
constexpr int kKeyDelete = 330;
// Printable ASCII runs from space (32) through tilde (126).
constexpr int kFirstPrintable = 32;
constexpr int kLastPrintable = 126;

// Line input field defaults.
constexpr int kDefaultMaxLength = 80;
constexpr char kDefaultMask = '*';

// Fixed locations (below the root) and the event log the tool keeps.
constexpr const char kSettingsDir[] = "/opt/qv/ktagent/etc";
// The message file lies in kSettingsDir, but its path is spelled out in full, so moving the
// directory means changing both.
constexpr const char kMessageFile[] = "/opt/qv/ktagent/etc/ktagent.msg";
constexpr const char kLogRootElement[] = "ktalog";
constexpr const char kLogVersion[] = "1.0";
constexpr const char kLogIdPrefix[] = "KTA";
// Held as text, not as a number.
constexpr const char kLogAgingDays[] = "90";

// Settings keys the tool reads and writes.
constexpr const char kKeyRepository[] = "softwareRepository";
// These are settings keys, unrelated to the key codes above despite the shared prefix.
constexpr const char kKeyLogin[] = "srLoginAccountName";
constexpr const char kKeyPassword[] = "srLoginPassword";
constexpr const char kKeyLoginMode[] = "usernamepassword";
constexpr const char kKeyAgingDays[] = "ktLogAgingDays";

// Login modes.
constexpr const char kLoginByPassword[] = "yes";
constexpr const char kLoginByCertificate[] = "no";

// Environment.
constexpr const char kEnvTerm[] = "TERM";
constexpr const char kEnvUnattended[] = "QVMKPINSTALL";
constexpr const char kEnvServer[] = "QVKTAKTRMSERVER";
// kTextNeedLoginId and kTextNeedPassword spell out this variable's name, kEnvServer's and
// kEnvLoginPassword's, so renaming a variable means editing those texts too.
constexpr const char kEnvLoginId[] = "QVKTAKTRMLOGINID";
constexpr const char kEnvLoginPassword[] = "QVKTAKTRMLOGINPASSWD";
constexpr const char kEnvOverwrite[] = "QVKTAOVERWRITE";
constexpr const char kEnvUseOldConf[] = "QVKTAUSEOLDCONF";
constexpr const char kTermReplaced[] = "xterm";
constexpr const char kTermDefault[] = "linux";

// Dialog layout: every field starts right after its 21-character label.
constexpr int kFieldColumn = 21;
// Rows count from 0 at the top, as curses rows do.
constexpr int kRowRepository = 1;
constexpr int kRowOption = 4;
constexpr int kRowOptionAnswer = 5;
constexpr int kRowLogin = 6;
constexpr int kRowPassword = 7;
constexpr int kRowConfirmPassword = 8;
// kRowWarning2 and kRowWarning3 follow kRowMessages, on rows 10 and 11; kTextWarning1 has no row
// constant of its own.
constexpr int kRowMessages = 9;
constexpr int kRowWarning2 = 10;
constexpr int kRowWarning3 = 11;

// Texts on the screen.
constexpr const char kTextHeading[] =
    "Please, set the required fields for kettavan agent configuration\n";
// Each label is 19 characters of name and dots followed by ": ", 21 in all, matching kFieldColumn;
// a label of another length would put its field off that column.
constexpr const char kTextRepository[] = "Repository.........: \n";
constexpr const char kTextOptionLine1[] = "Press 1 for Login through User name and PassWord or \n";
constexpr const char kTextOptionLine2[] = "Press 2 for Login through Certificate. \n";
constexpr const char kTextOption[] = "Enter Option.......: \n";
// The answers "1" and "2" are the digits the two option lines ask the user to press.
constexpr const char kOptionPassword[] = "1";
constexpr const char kOptionCertificate[] = "2";
constexpr const char kTextBadOption[] = "Not a valid option or option not set, type it again!\n";
constexpr const char kTextCertificateChosen[] = "Login through certificate is selected\n";
constexpr const char kTextPasswordChosen[] = "Login through User name and PassWord is selected\n";
constexpr const char kTextLogin[] = "Login..............: \n";
constexpr const char kTextPassword[] = "Password...........: \n";
constexpr const char kTextConfirmPassword[] = "Confirm Password...: \n";
constexpr const char kTextLoginNotSet[] = "Login not set, type it again!\n";
constexpr const char kTextPasswordMismatch[] =
    "Password doesn't match or not set, type it again!\n";
// Ends without a line break, so the cursor stays right after the question; kTextWarning3 and
// kTextPressKey do the same.
constexpr const char kTextConfirmData[] = "Confirm data? [Y/N]";
constexpr const char kTextWarning1[] =
    "You have not specified a Kettavan Repository Manager device.";
// Ends in a blank because kTextWarning3 continues its sentence.
constexpr const char kTextWarning2[] =
    "You will not be able to compare installed software with available ";
constexpr const char kTextWarning3[] =
    "or update the Torvanix software. Is this what you want to do? [Y/N]";
constexpr const char kTextComplete[] = "ktagent configuration complete\n";
constexpr const char kTextFailed[] = "ktagent configuration failed\n";
constexpr const char kTextPressKey[] = "press any key to continue...";
// Line feed, then carriage return, so the next output starts at the first column.
constexpr const char kTextDialogEnd[] = "\n\r";

// Texts on standard output.
constexpr const char kTextConfigFound[] =
    "Configuration Information found will be used (possible a previous agent version)\n";
constexpr const char kTextCloseStdinFailed[] = "could not close non-tty stdin\n";
constexpr const char kTextNoTtyDup[] = "could not open a tty\n";
constexpr const char kTextNoTty[] = "unable to determine the tty\n";
constexpr const char kTextNeedLoginId[] =
    "Error: QVKTAKTRMLOGINID is required when QVKTAKTRMSERVER is not NULL\n";
constexpr const char kTextNeedPassword[] =
    "Error: QVKTAKTRMLOGINPASSWD is required when QVKTAKTRMSERVER is not NULL\n";
// These texts end with "\n\r", unlike kTextConfigFound and the error texts above, which end with
// "\n" alone.
constexpr const char kTextNotConfigured1[] = "Warning: KTA has not been properly configured.\n\r";
// Two line ends, leaving a blank line after the warning.
constexpr const char kTextNotConfigured2[] =
    "Warning: You can browse to KTA agent and complete the configuration.\n\r\n\r";
constexpr const char kTextSetupDone[] = "setup completed successfully!\n\r";

}  // namespace setupconst
