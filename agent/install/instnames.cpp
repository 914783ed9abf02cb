/*
 * Each helper splits or tests a name with rfind, so the last "/", "." or script suffix decides the
 * result. Only componentInstallSwitches touches engine state: it takes the install lock for one
 * read of the current task's force flag.
 */
#include "agent/install/instnames.h"

#include "agent/install/enginestate.h"
#include "agent/install/installconst.h"

namespace {

// rfind starting at position 0 can only match at index 0, so this is a prefix test that never
// scans the rest of the text.
bool beginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string withExtension(const std::string& name, const char* extension) {
    // For "a.b/c" the last dot is at 1, so the XML name is "a.xml". A name with no dot comes back
    // unchanged.
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot) + extension;
}

}  // namespace

std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string withXmlExtension(const std::string& name) {
    return withExtension(name, InstallConst::kXmlExtension);
}

std::string withMnfExtension(const std::string& name) {
    return withExtension(name, InstallConst::kMnfExtension);
}

bool isInstallScriptName(const std::string& name) {
    const std::string suffix = InstallConst::kShellScriptSuffix;
    // Only the last occurrence counts. In "installer.sh" it sits at 9, and 9 + 3 equals the size
    // 12, so the name qualifies. "install.sh.bak" fails.
    const std::size_t last = name.rfind(suffix);
    return beginsWith(name, InstallConst::kInstallScriptPrefix) && last != std::string::npos &&
           last + suffix.size() == name.size();
}

bool isAgentPackageName(const std::string& name) {
    return beginsWith(name, InstallConst::kAgentPackagePrefix);
}

bool isSnmpAgentsPackageName(const std::string& name) {
    return beginsWith(name, InstallConst::kSnmpAgentsPackagePrefix);
}

std::string intToText(std::int32_t value) { return std::to_string(value); }

std::string componentInstallSwitches() {
    InstallLock lock;
    return installEngine().currentInstallTask.force ? InstallConst::kSwitchesForce
                                                    : InstallConst::kSwitchesSilent;
}
