// The one root under which every fixed path of the system lives. It is read once from the
// environment variable QVKTAROOT ("/" when unset or empty) and always ends in "/".
// Safe to call from any thread; setRootForTests is for test set-up only.
#pragma once

#include <cstdint>
#include <string>

namespace OsUtil {

// Name of the environment variable that moves every fixed path.
constexpr const char kRootEnvVar[] = "QVKTAROOT";

// The root, ending in "/".
std::string rootDir();

// The root joined with an absolute fixed path: underRoot("/opt/qv/ktagent/") is
// "/opt/qv/ktagent/" for the root "/", and "<root>/opt/qv/ktagent/" otherwise.
std::string underRoot(const std::string& absPath);

// Points the whole process at another root (and exports it as QVKTAROOT for child processes).
// Each call advances rootGeneration() so that caches derived from the root recompute.
void setRootForTests(const std::string& root);
std::uint64_t rootGeneration();

}  // namespace OsUtil
