// The package download: fetches one file from the repository into the package cache for the
// current install task, logging every outcome as a task event, asking again after a 204 answer
// or a failed try (60 s pauses through the clock seam, at most four tries, a 204 answer counting
// as one; the last entry, 201, says what ended the last) and honouring the cancel request after
// every answer. Callable from any thread: each call has its own client
// and its own copies of the task's fields; the install lock is held only for those copies, the
// cancel reads and the download status.
#pragma once

#include <string>

// Fetches `address` into the cache as `localName` (relative, may hold subfolders). The full
// path of the saved file, or "" when the fetch failed for good, was cancelled or was refused
// (download status 4 in each case). A local name that is absolute or climbs out with ".." is
// refused without a request.
std::string downloadPackage(const std::string& address, const std::string& localName);

// Whom a fetch made outside an install run is for: the repository and its login, and the task
// id and user its entries carry.
struct DownloadAccount {
    std::string repositoryHost;
    std::string loginName;  // "" sends no credentials
    std::string loginPassword;
    std::string taskId;
    std::string userName;
};

// The same fetch for `account` instead of the current install task: the task is neither read
// nor changed (its download status stays), and the cancel request is honoured as above.
std::string downloadPackage(const std::string& address, const std::string& localName,
                            const DownloadAccount& account);

// A relative path without "." or ".." components, empty parts or control characters: a name
// that stays inside the folder it is joined to.
bool isSafeRelativeName(const std::string& name);
