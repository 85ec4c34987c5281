// The driver-wide constant tables, built once at driver entry.
#include "driver/core/entry/card_services.h"
#include "driver/core/settings/card_settings.h"
#include "driver/core/hardware/register_slots.h"

namespace corvelmk {

void BuildConstantTables() {
    BuildRegisterSlotTable();
    BuildDefaultConfigBlock();
}

}  // namespace corvelmk
