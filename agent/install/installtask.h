// InstallTask and PackageEntry: one install request and one of its packages, as a request
// handler builds them and the install thread runs them. Plain values: every field public,
// copies deep (queues and strings copied element by element). They hold no lock; the engine's
// current task is guarded by the install lock (instthrd.h).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

struct PackageEntry {
    // Files fetched or unpacked for this package; deleted when the run ends ("" skipped).
    std::deque<std::string> cleanupFiles;
    std::string fileName;        // as the repository offers it, no directory
    std::string installCommand;  // "dep", "skip", or the command that installs it
    std::int32_t status = 0;     // -2 pending, else the outcome of the run's steps
};

struct InstallTask {
    std::string repositoryHost;
    std::string loginName;
    std::string loginPassword;  // only for the repository login; never logged
    std::string taskId;
    std::string callerName;
    std::string eventUrl;  // "" posts no completion events
    std::string logUrl;
    std::string userName;
    std::string eventStylesheet;  // the language-resolved jyevent.xsl
    std::uint8_t rebootAllowed = 0;
    std::uint8_t force = 0;
    std::uint32_t delayMs = 0;  // pause after each package, at least 10 ms
    std::uint8_t skipDownload = 0;
    std::uint8_t rebootNeeded = 0;
    std::uint8_t completionReported = 0;
    std::uint8_t selfUpdate = 0;
    std::int32_t downloadStatus = 0;
    std::deque<PackageEntry> packages;
    std::uint8_t installDependencies = 0;
};
