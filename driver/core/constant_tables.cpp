// The driver-wide constant tables, built once at driver entry.
#include "driver/core/card_services.h"
#include "driver/core/card_settings.h"
#include "driver/core/register_slots.h"

namespace corvelmk {

void BuildConstantTables() {
    BuildRegisterSlotTable();
    BuildDefaultConfigBlock();
}

}  // namespace corvelmk
