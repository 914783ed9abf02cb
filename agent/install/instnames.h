// Small pure functions on file names and texts shared by the download and install steps. They
// work on narrow strings, compare case-sensitively and never fail. Only
// componentInstallSwitches reads engine state (the current task, under the install lock).
#pragma once

#include <cstdint>
#include <string>

// The part after the last "/" ("" when "/" ends the path; the path when it holds none).
std::string baseName(const std::string& path);
// The part up to and including the last "/" ("" when the path holds none).
std::string dirName(const std::string& path);
// Everything from the last "." (directories included) replaced by ".xml"; unchanged without ".".
std::string withXmlExtension(const std::string& name);
// The same with ".mnf".
std::string withMnfExtension(const std::string& name);
// Begins with "install" and its last ".sh" ends it.
bool isInstallScriptName(const std::string& name);
// Begins with "qvkta-" (the agent's own package).
bool isAgentPackageName(const std::string& name);
// Begins with "qv-snmp-agents".
bool isSnmpAgentsPackageName(const std::string& name);
// The decimal text as printf "%i" writes it.
std::string intToText(std::int32_t value);
// " -f -s" when the current task asks for force, else " -s".
std::string componentInstallSwitches();
