// The driver's filter in front of PortCls for PnP requests on an adapter device: refuses to let a busy card be
// removed or stopped, tears the card down on remove, stop and surprise removal, and passes everything on to
// PortCls.
#pragma once

#include "driver/core/context/card_instance.h"

namespace corvelmk {

DRIVER_DISPATCH PnpFilter;

}  // namespace corvelmk
