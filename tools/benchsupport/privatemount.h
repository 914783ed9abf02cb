// A small tmpfs for a test or a benchmark that must see a file system run full: mounted on a
// folder in a mount namespace of this process's own, so that no other process sees it and it
// goes with the process whatever happens; unmounted when the object goes. Making the namespace
// takes root, or user namespaces for others (as `unshare -rm` does); where neither is allowed the
// object mounts nothing and says why. The process stays in its own namespace afterwards (the
// same mounts but this one). Make it while the process has a single thread: a user namespace
// cannot be entered by a process with more. Not copyable; use from one thread.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

class PrivateTmpfs {
public:
    // A tmpfs of `bytes` (rounded up to pages) on the existing folder `dir`, mode 0700.
    PrivateTmpfs(const std::string& dir, std::size_t bytes);
    ~PrivateTmpfs();
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

    bool mounted() const { return error_.empty(); }
    // Why nothing was mounted; "" when it was.
    const std::string& error() const { return error_; }

private:
    std::string dir_;
    std::string error_;
};

}  // namespace bench
