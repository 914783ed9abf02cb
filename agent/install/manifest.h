// Manifests and related files: the repository's description beside a component or deployment
// package, read for the package's file name, and for a deployment package without a known
// installer the related files it lists, fetched into the cache with the installer script found
// among them. Every reader reports a manifest it cannot use with one entry 703 and a download
// status of the current task, and answers "". Install thread only.
#pragma once

#include <string>

#include "agent/install/installtask.h"

// The first filename element's text: a plain file name that is none of the agent's own files
// of the cache (InstallConst::kReservedCacheNames), or "" (status 1).
std::string readManifestFileName(const std::string& manifestPath);
// The first version element's value attribute, or "" (status 1).
std::string readManifestVersion(const std::string& manifestPath);
// The first sw_key element's name attribute, or "" (status 1).
std::string readManifestSoftwareKey(const std::string& manifestPath);
// Fetches the related files the manifest lists (".txt" ones and those already in the cache for
// this task skipped), appends their paths to the entry's cleanup files and returns "./" + the
// installer script among them; "" with status 1 or 2 when something is wrong.
std::string fetchRelatedFiles(const std::string& manifestPath, const std::string& packageFileName,
                              const std::string& repositoryUrl, const std::string& querySuffix,
                              PackageEntry& entry);
// Entry 703 for the current task.
void logManifestError();
