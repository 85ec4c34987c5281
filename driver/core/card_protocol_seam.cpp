// The card protocol (version, configuration block, DMA buffers, register windows, the handler codes) is not
// built yet: until it is, the card's devices refuse every request rather than pretend to serve it.
#include "driver/core/adapter_seams.h"

namespace corvelmk {

NTSTATUS CardProtocolDispatch(PDEVICE_OBJECT device, PIRP irp, ControlDeviceDescriptor& descriptor) {
    (void)device;
    (void)irp;
    (void)descriptor;
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace corvelmk
