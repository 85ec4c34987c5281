#include "tools/command_context.h"

namespace cvtools {

cvprefix::Prefix* CommandContext::prefix() {
    if (prefix_) {
        return prefix_.get();
    }
    std::string error;
    std::optional<std::filesystem::path> option;
    if (!prefixOption.empty()) {
        option = prefixOption;
    }
    std::optional<std::filesystem::path> root =
        cvprefix::resolvePrefixPath(option, cvprefix::processEnvironment(), error);
    if (root) {
        prefix_ = cvprefix::Prefix::open(*root, error);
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
