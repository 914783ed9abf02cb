/*
 * Saves the thread's capabilities, clears both file-access bits from the effective set, and
 * restores the saved sets on destruction only if that capset succeeded.
 */
#include "tests/support/nofileaccessoverride.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

NoFileAccessOverride::NoFileAccessOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    // Nothing to drop: active_ stays false and the destructor does nothing.
    if ((dropped[0].effective & mask) == 0) return;
    dropped[0].effective &= ~mask;
    active_ = syscall(SYS_capset, &header_, dropped) == 0;
}

NoFileAccessOverride::~NoFileAccessOverride() {
    if (active_) syscall(SYS_capset, &header_, saved_);
}

}  // namespace testsupport
