// `corvelmk mixer get|set CARD MODULE CHANNEL PARAM SUB [VALUE]`: one mixer parameter of a card, read or
// written with the parameter requests the panel's strips use, printed as "result=R value=V".
#include "shared/command_frame.h"
#include "shared/ioctl_codes.h"
#include "shared/mixer_param.h"
#include "tools/card_link.h"
#include "tools/commands.h"
#include "tools/device_arguments.h"

#include <memory>
#include <optional>
#include <vector>

namespace cvtools {

namespace {

struct MixerOptions {
    std::string card;
    std::string module;
    std::string channel;
    std::string parameter;
    std::string subIndex;
    std::string value;
};

// PARAM is the parameter's number within its module, or its name ("Chn_Gain") when that belongs to MODULE.
std::optional<std::int32_t> ParameterNumber(const std::string& text, std::int32_t module) {
    // A numeric PARAM is taken as it is, for any module. A name is looked up only when the text is
    // not a number. It is accepted only when its module matches: "Out_Mute" with module 0 gives
    // nullopt.
    if (const auto number = Word(text)) return static_cast<std::int32_t>(*number);
    const cvwire::MixerParamInfo* info = cvwire::FindMixerParamByName(text);
    if (info == nullptr || info->module != module) return std::nullopt;
    return info->parameter;
}

// Sends one parameter request; the decoded response, or nullopt after printing why.
std::optional<cvwire::ParamResponse> SendParam(CardLink& link, std::uint32_t code, std::span<const std::uint8_t> request,
                                               const std::string& what) {
    // The buffer is zeroed and has the fixed response size, whatever the request was. The text in
    // `what` goes to the link, so a refused set reports as "parameter set failed: status=…".
    std::vector<std::uint8_t> response(cvwire::kParamResponseSize, 0);
    if (!link.Control(code, request, response, what)) return std::nullopt;
    return cvwire::DecodeParamResponse(response);
}

// Every argument is checked before the card is opened, in the order CARD, the numbers, PARAM, then
// VALUE. Any wrong argument exits with kExitWrongArguments, and no request reaches the card.
int Mixer(CommandContext& context, const MixerOptions& options, bool set) {
    const auto card = CardNumber(options.card);
    if (!card) return context.fail("CARD must be a card number from 0 to 7", kExitWrongArguments);
    const auto module = Word(options.module);
    const auto channel = Word(options.channel);
    const auto subIndex = Word(options.subIndex);
    // Word accepts decimal or 0x hex up to 32 bits. A SUB of 0x100000000 is refused here.
    if (!module || !channel || !subIndex) {
        return context.fail("MODULE, CHANNEL and SUB must be numbers (decimal or 0x hex)", kExitWrongArguments);
    }
    // The parameter slot stays 0 until PARAM is resolved, which happens after this. That way a
    // name is checked against this address's module.
    const cvwire::MixerAddress address{static_cast<std::int32_t>(*module), static_cast<std::int32_t>(*channel),
                                       0, static_cast<std::int32_t>(*subIndex)};
    const auto parameter = ParameterNumber(options.parameter, address.module);
    if (!parameter) {
        return context.fail("PARAM must be a number, or the name of a parameter of module " + options.module +
                                " (such as Chn_Gain in module 0)",
                            kExitWrongArguments);
    }
    cvwire::MixerAddress target = address;
    target.parameter = *parameter;
    std::optional<std::uint32_t> value;
    if (set) {
        // VALUE is parsed as unsigned 32 bits and cast to int32 for the request, so 0xFFFFFFFF is
        // sent as -1.
        value = Word(options.value);
        if (!value) return context.fail("VALUE must be a 32-bit number (decimal or 0x hex)", kExitWrongArguments);
    }

    std::unique_ptr<CardLink> link = CardLink::Open(context, *card);
    if (!link) return kExitFailed;
    if (set) {
        const cvwire::ParamSetRequestBytes request =
            cvwire::EncodeParamSet({target, static_cast<std::int32_t>(*value)});
        const auto answer = SendParam(*link, cvwire::kIoctlParameterSet, request, "parameter set");
        if (!answer) return kExitFailed;
        context.out() << "result=" << answer->result;
        // The set answers no value; the one the card holds now (it may have limited it) is read back.
        if (answer->result == cvwire::kResultDone) {
            const auto held = SendParam(*link, cvwire::kIoctlParameterGet, cvwire::EncodeParamGet(target),
                                        "parameter get");
            if (!held) return kExitFailed;
            context.out() << " value=" << held->value;
        }
        context.out() << "\n";
        // The exit is kExitOk whenever the card answered, whatever the result word was. Only a
        // failed Control or a failed Open exits with kExitFailed.
        return kExitOk;
    }
    const auto answer = SendParam(*link, cvwire::kIoctlParameterGet, cvwire::EncodeParamGet(target), "parameter get");
    if (!answer) return kExitFailed;
    context.out() << "result=" << answer->result << " value=" << answer->value << "\n";
    return kExitOk;
}

// The five positionals are added in this order, and CLI11 fills them in the order added. The
// caller adds VALUE afterwards, so for set it becomes the sixth word.
CLI::App* AddAddress(CLI::App* command, MixerOptions& options) {
    command->add_option("CARD", options.card, "The card number, 0-7")->required();
    command->add_option("MODULE", options.module, "0 channels, 1 sums, 2 outputs")->required();
    command->add_option("CHANNEL", options.channel, "The channel within the module")->required();
    command->add_option("PARAM", options.parameter, "The parameter number, or its name such as Chn_Gain")
        ->required();
    command->add_option("SUB", options.subIndex, "The sub-index (the bus of Chn_Bus_Vol and Chn_Bus_Pre, else 0)")
        ->required();
    return command;
}

}  // namespace

void addMixerCommands(CLI::App& app, CommandContext& context) {
    // The options live in a shared_ptr held by both callbacks, so the struct outlives this
    // function. get and set write into the same struct, and require_subcommand(1) lets only one of
    // them run.
    auto options = std::make_shared<MixerOptions>();
    CLI::App* mixer = app.add_subcommand("mixer", "Read or change one mixer parameter of a card");
    mixer->require_subcommand(1);
    mixer->footer(
        "Prints \"result=R value=V\" (after a set, V is the value the card holds now).\n"
        "Exit 0 when the card answered, whatever its result word (1 done, -10 not done);\n"
        "exit 1 when the request itself failed (its status is printed); exit 2 for wrong arguments.");
    CLI::App* get = AddAddress(mixer->add_subcommand("get", "Print one parameter's value"), *options);
    // The callback fires after parsing and only stores the action, which the context runs later
    // with the parsed options.
    get->callback([&context, options] {
        context.action = [&context, options] { return Mixer(context, *options, false); };
    });
    CLI::App* set = AddAddress(mixer->add_subcommand("set", "Change one parameter"), *options);
    set->add_option("VALUE", options->value, "The new value (gains: 32768 = 0 dB)")->required();
    set->callback([&context, options] {
        context.action = [&context, options] { return Mixer(context, *options, true); };
    });
}

}  // namespace cvtools
