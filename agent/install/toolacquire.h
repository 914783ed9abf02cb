// Tool acquisition: the update tool and the deployment utility are fetched from the repository.
// The newest package of each is chosen from the extended inventory ("srextinv.xml", read under
// the inventory lock, and only when it is a catalog of the current task's repository), reused
// when it already lies unpacked in the cache, otherwise the cache is cleaned of another version,
// the package fetched and unpacked there (tar, the package's own unpack option, or rpm2cpio and
// cpio). Every failure gives "" and logs nothing of its own.
// Commands get the cache as the child's working directory; outside names are quoted words.
// Install thread only.
#pragma once

#include <string>

// The deployment utility's install script as the install step runs it from the cache
// ("./install.sh"), or "".
std::string getDeploymentUtility(const std::string& repositoryUrl, const std::string& querySuffix);
// The update tool as the install step runs it from the cache: "./qvlod", or the extracted
// path word holding "./opt/qv/qvlod/bin/qvlod"; "" when it cannot be had.
std::string getUpdateTool(const std::string& repositoryUrl, const std::string& querySuffix);
// The update tool's name for the host's system key, "" outside the table. Not used by the agent.
std::string osKeyToUpdateToolOsName();
