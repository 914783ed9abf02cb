// The install engine's control: one long-lived joinable install thread that waits on the
// engine's one-slot command channel (value 1: run the current task, 2: end the thread, others
// ignored), and the functions through which request threads hand it a task and read it back.
// Started once at start-up by the web application. All functions are thread-safe; the current
// task, the busy and cancel flags are guarded by the install lock.
#pragma once

#include <string>
#include <vector>

#include "agent/install/installtask.h"

// Stops an install thread that still runs, then starts a new one. False when it cannot be
// created.
bool initInstallThread();
// Cancels a run in progress, ends the thread and waits for its end.
void stopInstallThread();
// Asks the running task to stop, waits for its end and reports it (entry 24, the completion
// event) unless the run reported its end itself. Nothing while idle.
void cancelInstall();
// Restarts the agent through its init script (the variables in its environment only); logs 70
// or 71. Called by the install thread.
bool restartAgent(const std::vector<std::string>& environment);
// A run is in progress.
bool isInstallBusy();
// True while an install thread exists.
bool installThreadRunning();

// Copies the task into the current-task slot (every entry pending), marks the engine busy and
// wakes the thread, all in one hold of the install lock. False without a thread (silently) or
// while a run is in progress (with a syslog line).
bool startInstall(const InstallTask& task);
// Runs the current task again without the download step; false as startInstall.
bool triggerInstall();
// A copy of the current (or last) task.
InstallTask getInstallTask();

// Time-out of one install command in minutes (30 unless set).
int getInstallTimeoutMinutes();
void setInstallTimeoutMinutes(int minutes);

// The package cache "<etc>/sm/cache/" (with its trailing "/").
std::string getInstallCacheDir();

// The install lock, for callers that keep state beside the engine's; recursive.
void lockInstall();
void unlockInstall();
// Always true: the engine takes tasks whenever its thread exists.
bool isInstallReady();
