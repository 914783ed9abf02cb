/*
 * Keeps the two process-wide registrations behind one function-local mutex. The first non-null
 * extension procedure stays. Each non-empty name replaces the application name. rightsVariableName
 * reads that name through an empty-name call.
 */
#include "agent/core/extensionblock.h"

#include <mutex>

namespace {

std::mutex& registrationMutex() {
    static std::mutex m;
    return m;
}

ExtensionProc g_extensionProc = nullptr;

std::string& applicationName() {
    static std::string name;
    return name;
}

}  // namespace

ExtensionProc setExtensionProc(ExtensionProc proc) {
    std::lock_guard<std::mutex> g(registrationMutex());
    if (proc && !g_extensionProc) g_extensionProc = proc;
    return g_extensionProc;
}

std::string setApplicationName(const std::string& name) {
    std::lock_guard<std::mutex> g(registrationMutex());
    if (!name.empty()) applicationName() = name;
    return applicationName();
}

std::string rightsVariableName() { return "HTTP_" + setApplicationName("") + "_Prop"; }
