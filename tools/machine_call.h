// What the machine and board commands share: one request to the prefix's running machine, its answer printed
// and turned into the command's exit code.
#pragma once

#include "host/control_protocol.h"
#include "tools/command_context.h"

namespace cvtools {

// Prints the reply's text (to stdout when it succeeded, else to stderr) and returns ok 0, failed 1, invalid 2;
// "machine is not running" and a broken answer are failures.
int CallMachineAndPrint(CommandContext& context, const cvhost::Request& request);

// The exit code a reply kind stands for.
int ExitCodeFor(cvhost::ReplyKind kind);

}  // namespace cvtools
