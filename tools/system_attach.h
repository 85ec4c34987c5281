// The commands that act as programs of the installed system (device installer, desktop, reboot) attach the
// chosen prefix as this process's system first, so the OS stand-ins of os/ work on it.
#pragma once

#include "tools/command_context.h"

namespace cvtools {

// Opens the prefix and attaches it; false after saying why.
bool AttachSystem(CommandContext& context);

}  // namespace cvtools
