#include "tools/machine_call.h"

#include "host/control_client.h"
#include "host/machine_files.h"

namespace cvtools {

int ExitCodeFor(cvhost::ReplyKind kind) {
    switch (kind) {
    case cvhost::ReplyKind::Ok:
        return kExitOk;
    case cvhost::ReplyKind::Invalid:
        return kExitWrongArguments;
    case cvhost::ReplyKind::Failed:
        break;
    }
    return kExitFailed;
}

int CallMachineAndPrint(CommandContext& context, const cvhost::Request& request) {
    cvprefix::Prefix* prefix = context.prefix();
    if (!prefix) {
        return kExitFailed;
    }
    const cvhost::CallResult result = cvhost::CallMachine(cvhost::MachineSocketPath(prefix->runtimeDir()), request);
    switch (result.outcome) {
    case cvhost::CallResult::Outcome::NotRunning:
        return context.fail("machine is not running (start it with: corvelmk machine start --boards BOARD)");
    case cvhost::CallResult::Outcome::Broken:
        return context.fail(result.error);
    case cvhost::CallResult::Outcome::Answered:
        break;
    }
    const int code = ExitCodeFor(result.reply.kind);
    if (code == kExitOk) {
        context.out() << result.reply.body;
        context.out().flush();
        return context.out() ? kExitOk : context.fail("cannot write the output");
    }
    std::string message = result.reply.body;
    while (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    return context.fail(message, code);
}

}  // namespace cvtools
