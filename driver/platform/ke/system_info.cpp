/*
 * Reports the configured OS version through whichever out pointers are non-null, empties the
 * service-pack string by setting its Length to 0, and always returns FALSE.
 */
#include "driver/platform/ke/system_info.h"

#include "driver/platform/ke/kernel.h"

BOOLEAN PsGetVersion(PULONG majorVersion, PULONG minorVersion, PULONG buildNumber, PUNICODE_STRING csdVersion) {
    const cvkernel::KernelOptions& options = cvkernel::Kernel::current().options();
    if (majorVersion != nullptr) *majorVersion = options.osMajorVersion;
    if (minorVersion != nullptr) *minorVersion = options.osMinorVersion;
    if (buildNumber != nullptr) *buildNumber = options.osBuildNumber;
    if (csdVersion != nullptr) csdVersion->Length = 0;
    return FALSE;
}
