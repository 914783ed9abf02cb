// What is already in the package cache, and the clean-up before another version of a tool
// package is fetched. Small shell queries (ls, grep) run with the cache as the child's working
// directory and LC_ALL=C; the agent's own working directory never changes. Install thread only.
#pragma once

#include <string>

// The install script of the deployment utility that sorts last ("ls -r install*.sh"), or "".
std::string findCachedInstallScript();
// The deployment-utility package that sorts first ("qvbavo*.linux*tar.gz"), or "".
std::string findCachedDeploymentPackage();
// The ".vlexe" update-tool package that sorts first ("qvlod-*.vlexe"), or "".
std::string findCachedUpdateToolPackage();
// "qvlod" when the update tool unpacked from a ".vlexe" package lies in the cache, or "".
std::string findUnpackedUpdateTool();
// Deletes the regular files directly in the cache except the inventory caches and every name
// holding "cgi" or "en"; folders and dot files stay.
void cleanCacheDir();
