// Which devices the machine serves to other processes: every symbolic link of the kernel's namespace and every
// enabled interface link of its boards, each under its own name, and each board's card interface also under
// the short name "card:N" (N the driver's slot) for the tools. Computed afresh after every PnP change.
#pragma once

#include "host/machine.h"

#include <string>
#include <utility>
#include <vector>

namespace cvhost {

// The alias clients open for the card interface of `slot`.
std::string CardAlias(int slot);

// (name clients open, kernel path) pairs, each name once.
std::vector<std::pair<std::string, std::string>> MachineDevices(Machine& machine);

}  // namespace cvhost
