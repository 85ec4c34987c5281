/*
 * Chooses the prefix folder, opens it on first use and keeps it for later calls, and writes every
 * error as "corvelmk: <message>" on stderr. choosePrefix records either a root path or an error
 * text; prefix() runs it itself when no earlier call did, and only the empty choice becomes exit
 * 2, other choice errors surface when the prefix is opened.
 */
#include "tools/command_context.h"

namespace cvtools {

int CommandContext::choosePrefix() {
    std::optional<std::filesystem::path> option;
    if (prefixGiven) {
        option = prefixOption;
    }
    cvprefix::PrefixChoiceError why = cvprefix::PrefixChoiceError::None;
    root_ = cvprefix::resolvePrefixPath(option, cvprefix::processEnvironment(), rootError_, &why);
    // Any other resolution error is only kept in rootError_, so the command goes on and prefix()
    // reports it when asked.
    return why == cvprefix::PrefixChoiceError::Empty ? fail(rootError_, kExitWrongArguments) : kExitOk;
}

cvprefix::Prefix* CommandContext::prefix() {
    if (prefix_) {
        return prefix_.get();
    }
    // An empty choice was already printed by choosePrefix, so this returns nullptr without a
    // second message.
    if (!root_ && rootError_.empty() && choosePrefix() != kExitOk) {
        return nullptr;
    }
    std::string error = rootError_;
    if (root_) {
        prefix_ = cvprefix::Prefix::open(*root_, error);
    }
    if (!prefix_) {
        fail(error);
    }
    return prefix_.get();
}

int CommandContext::fail(const std::string& message, int code) {
    err_ << "corvelmk: " << message << "\n";
    return code;
}

}  // namespace cvtools
