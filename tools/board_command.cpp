// `corvelmk board show SLOT regs|chips`: a running machine's board as text.
#include "tools/commands.h"
#include "tools/machine_call.h"

#include <memory>

namespace cvtools {

namespace {

struct BoardOptions {
    std::string slot;
    std::string view;
};

int boardShow(CommandContext& context, const BoardOptions& options) {
    cvhost::ParsedRequest parsed = cvhost::ParseRequest("board " + options.slot + " " + options.view);
    if (!parsed.request) {
        return context.fail(parsed.error, kExitWrongArguments);
    }
    return CallMachineAndPrint(context, *parsed.request);
}

}  // namespace

void addBoardCommands(CLI::App& app, CommandContext& context) {
    auto options = std::make_shared<BoardOptions>();
    CLI::App* group = app.add_subcommand("board", "Look inside the machine's boards");
    group->require_subcommand(1);
    CLI::App* show = group->add_subcommand("show", "The board's register file or its chips' registers");
    show->add_option("SLOT", options->slot, "The driver's slot, 0-7")->required();
    show->add_option("VIEW", options->view, "regs or chips")->required();
    show->callback([&context, options] {
        context.action = [&context, options] { return boardShow(context, *options); };
    });
}

}  // namespace cvtools
