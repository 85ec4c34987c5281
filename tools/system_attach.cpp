/*
 * Attaches the context's prefix root as this process's system, reporting a failed attach through
 * the context and returning false.
 */
#include "tools/system_attach.h"

#include "os/shell/system.h"

namespace cvtools {

bool AttachSystem(CommandContext& context) {
    cvprefix::Prefix* prefix = context.prefix();
    if (!prefix) {
        return false;
    }
    std::string error;
    if (!cvshell::attachSystem(prefix->root(), error)) {
        context.fail(error);
        return false;
    }
    return true;
}

}  // namespace cvtools
