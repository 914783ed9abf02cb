// Result classes of an install command: how an exit status becomes the class stored in a
// package entry, and the pieces of a result entry's data text (the installers' output files and
// the part of their logs written during the command). Pure functions and file reads; any thread.
#pragma once

#include <cstdint>
#include <string>

enum ResultClass { kClassFailed = 0, kClassInstalled = 1, kClassReboot = 2, kClassNotNeeded = 3 };
enum InstallerKind { kKindDeploymentUtility = 0, kKindUpdateTool = 1, kKindComponent = 2 };

ResultClass classifyExitCode(int kind, std::int32_t exitCode, bool componentCodes4To7);

// "<package fileName="S"/>": the task data of a command's entries.
std::string packageTaskData(const std::string& subject);

// A tool log's size just before a command, to read what the command appended afterwards.
class ToolLogMark {
public:
    // absPath: the log's fixed path (resolved under the root).
    explicit ToolLogMark(const std::string& absPath);
    // What was appended since the mark; "" when nothing (or, unless shrinkRule, when the log
    // shrank). With shrinkRule a shrunk log gives all of it but its first byte.
    std::string appended(bool shrinkRule = false) const;

private:
    std::string path_;
    long before_;
};

// A whole file's text up to its first NUL byte; "" when it cannot be read.
std::string readWholeText(const std::string& path);
