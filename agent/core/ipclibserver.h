// The datagram server: binds "socket0" in the socket directory, receives one request datagram
// per front-end request on the calling thread and answers each on its own detached worker, at
// most a fixed number at once; a worker that finished waits a while for the next request before
// its thread ends. A request counts among those without rights unless the head of its document
// shows the caller's rights, and goes on only while such requests hold fewer than their part of
// the workers. A worker reads the whole document only once the budget of work before the rights
// (requestbudget.h) has room for it, and answers 503 when none comes in a while. A reply that
// goes through the reply file holds the worker until the front end read the file
// (replyfileread.h), or a while. The server socket is process-wide and shared by the loop and the
// workers replying from it: closeServerSocket (any thread) shuts it down, and it is closed when
// the loop and the last worker are done with it.
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// Removes the socket directory an earlier run left, takes a descriptor kept spare for syslog
// lines about running out of descriptors, and binds "socket0" in a new directory; false with
// `reason` (what and why) when either cannot be had.
bool openRequestServer(std::string& reason);
// Runs the receive loop on the socket openRequestServer bound (binding it first when it did
// not run) until the socket is closed; returns 0.
int runRequestServer();
int StartReceivingRequests();

// Creates the socket directory, binds a datagram socket at socketPath. 0, or 6 on failure, with
// `reason` (when given) saying why.
int SetupSocket(int& fd, sockaddr_un& addr, const std::string& socketPath,
                std::string* reason = nullptr);

// One datagram into buffer: its length, -1 on a receive error, -4 when it is malformed.
int ReceiveFromPeer(int fd, char* buffer, std::size_t size, int flags, sockaddr_un* source,
                    socklen_t* sourceLength);

// Worker body, one call per request: arg is a heap-owned request job (the datagram, the socket
// to answer from and the worker's slot), released here.
void* ProcessRequestThread(void* arg);

// Sends a reply to front end destNumber, inline or through its reply file: 0, 5, 7 or 8.
int SendResult(std::uint32_t length, const char* reply, std::uint32_t reserved,
               std::uint32_t ownNumber, std::uint32_t destNumber, int fd);
int SendToPeer(std::uint32_t bodyLength, const char* body, std::uint32_t flags,
               std::uint32_t reserved, std::uint32_t ownNumber, std::uint32_t destNumber, int fd);
int SendOneMessage(std::uint32_t length, const char* datagram, std::uint32_t destNumber, int fd);

// Exit handler: removes the socket directory with its contents.
void removeCgiDir();
// Unlinks "socket0" and shuts the server socket down, which ends the receive loop; the socket
// is closed once the loop and the workers still replying let go of it. Returns the result of
// the shut-down, or of the last unlink when the server was not running.
int closeServerSocket();

// The server descriptor; -1 while closed.
int serverDescriptor();

// Requests being served now.
int activeWorkers();

// Worker threads waiting for a request now.
int idleWorkers();

// Test seam: how long a worker waits for its next request (negative restores the default).
void setWorkerIdleTimeForTests(std::chrono::milliseconds idleTime);

// Test seam: the cap on concurrent workers and the part of it kept for requests that show rights
// (a cap of 0 restores the defaults).
void setWorkerCapForTests(int cap, int keptForRights = 0);

// Bytes of request documents in work before their rights now (requestbudget.h).
std::size_t rightlessBytes();
// Test seam: the budget of those bytes, the share of it for requests that show no rights, and how
// long a request waits for room in it (0 bytes and a negative wait restore the defaults).
void setRightlessBudgetForTests(std::size_t bytes, std::size_t shareWithoutRights,
                                std::chrono::milliseconds wait);

// Test seam: replaces pthread_create for starting workers (null restores it).
using WorkerThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void setWorkerThreadCreateForTests(WorkerThreadCreate create);
