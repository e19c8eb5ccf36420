// Compile-time checks of the control code table.
#include "ZQControlCodes.h"

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace zq::pcie {
namespace {

constexpr bool EveryCodeMatchesItsListedValue() {
    for (const auto& entry : kControlCodes) {
        if (entry.code != entry.listed) return false;
    }
    return true;
}
static_assert(kControlCodeCount == 103, "the protocol has 8 event codes and 95 channel codes");
static_assert(EveryCodeMatchesItsListedValue(), "a control code differs from its listed value");

constexpr bool CodesAreDistinct() {
    for (size_t i = 0; i < kControlCodeCount; ++i)
        for (size_t j = i + 1; j < kControlCodeCount; ++j)
            if (kControlCodes[i].code == kControlCodes[j].code) return false;
    return true;
}
static_assert(CodesAreDistinct(), "two operations share a control code");

// Requests that the kernel's VFS answers itself for every file, before the
// driver sees them. 'X' is shared with some of them, so a driver code equal
// to one of these would never reach the driver.
constexpr uint32_t kVfsRequests[] = {
    FIOCLEX, FIONCLEX, FIONBIO, FIOASYNC, FIOQSIZE,
    static_cast<uint32_t>(FIFREEZE), static_cast<uint32_t>(FITHAW),
    static_cast<uint32_t>(FS_IOC_FIEMAP), FIGETBSZ,
    static_cast<uint32_t>(FICLONE), static_cast<uint32_t>(FICLONERANGE), static_cast<uint32_t>(FIDEDUPERANGE),
    static_cast<uint32_t>(FS_IOC_FSGETXATTR), static_cast<uint32_t>(FS_IOC_FSSETXATTR),
    static_cast<uint32_t>(FS_IOC_GETFLAGS), static_cast<uint32_t>(FS_IOC_SETFLAGS),
    static_cast<uint32_t>(FS_IOC32_GETFLAGS), static_cast<uint32_t>(FS_IOC32_SETFLAGS),
    static_cast<uint32_t>(FS_IOC_GETVERSION), static_cast<uint32_t>(FS_IOC_SETVERSION),
    static_cast<uint32_t>(FS_IOC32_GETVERSION), static_cast<uint32_t>(FS_IOC32_SETVERSION),
    static_cast<uint32_t>(FS_IOC_GETFSLABEL), static_cast<uint32_t>(FS_IOC_SETFSLABEL),
    static_cast<uint32_t>(FITRIM), static_cast<uint32_t>(FIBMAP),
};

constexpr bool NoCodeIsAVfsRequest() {
    for (const auto& entry : kControlCodes)
        for (uint32_t request : kVfsRequests)
            if (entry.code == request) return false;
    return true;
}
static_assert(NoCodeIsAVfsRequest(), "a control code collides with a request the VFS answers itself");

}  // namespace
}  // namespace zq::pcie
