// Takes away the file-access override of a root process (CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH) for one scope, so that file modes bind root as they bind any user.
// Capabilities belong to a thread: the override is gone for the constructing thread only, and
// comes back when the object goes. `active` is false where the process lacks the override
// anyway or cannot drop it.
#pragma once

#include <linux/capability.h>

namespace testsupport {

class NoFileAccessOverride {
public:
    NoFileAccessOverride();
    ~NoFileAccessOverride();
    NoFileAccessOverride(const NoFileAccessOverride&) = delete;
    NoFileAccessOverride& operator=(const NoFileAccessOverride&) = delete;

    bool active() const { return active_; }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

}  // namespace testsupport
