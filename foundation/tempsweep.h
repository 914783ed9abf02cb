// Finding temporary files again. A rule gives the names one writer of the system gives its
// temporary files in one folder (TempFile's "DTXTempFile" names, the "<name>.DTXTempFile" names of
// a file written beside the one it replaces, or a writer's own test); removeTempFiles removes the
// files of a folder that match one and are old enough. Whether another process may still be
// writing them is the caller's to decide: the rule says only which names. Thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace OsUtil {

// No save of a small file (settings, key) takes this long: a temporary of one that another
// program of the system writes too is left over once it is older.
constexpr std::chrono::seconds kSaveMaxDuration{60};

// The names of one writer's temporary files.
struct TempNameRule {
    // Every character stands for itself but '?', which stands for one of the characters mkstemp
    // puts in a unique name ([A-Za-z0-9]). Used when `matches` is null.
    std::string pattern;
    // The writer's own test of a name, when its names are not of that kind.
    bool (*matches)(const char* name) = nullptr;
};

// "DTXTempFile??????": the names of TempFile.
std::string tempFilePattern();
// "<name>.DTXTempFile??????": the names createTempBeside gives beside the file `name` (a file
// name without its folder).
std::string besideTempPattern(const std::string& name);

bool matchesTempName(const TempNameRule& rule, const std::string& name);

// Removes the regular files directly in folder (no links, folders or files below) whose names
// match the rule and that were last changed more than minAge ago (any, at 0). True when a
// matching file was left because it was younger.
bool removeTempFiles(const std::string& folder, const TempNameRule& rule,
                     std::chrono::seconds minAge = std::chrono::seconds(0));

}  // namespace OsUtil
