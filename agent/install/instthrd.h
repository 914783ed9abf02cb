// The install thread: one long-lived joinable thread that waits on the engine's one-slot
// command channel (value 1: run the current task, 2: end the thread, others ignored). Started
// once at start-up by the web application; the engine state lives here and is guarded by the
// channel's recursive mutex (the install lock). All functions are thread-safe.
#pragma once

#include <cstddef>

namespace InstallConst {
constexpr int kCommandRun = 1;
constexpr int kCommandEnd = 2;
constexpr std::size_t kInstallThreadStack = 1048576;
constexpr char kCacheDirInEtc[] = "sm/cache/";
}  // namespace InstallConst

// Stops an install thread that still runs, then starts a new one. False when it cannot be
// created.
bool initInstallThread();
// Ends the thread (after the run in progress) and waits for its end.
void stopInstallThread();
// A run is in progress.
bool isInstallBusy();
// True while an install thread exists.
bool installThreadRunning();
