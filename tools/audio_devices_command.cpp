// `corvelmk devices` and `corvelmk alsa config`: the running machine's audio devices, as its audio stack offers
// them, and the ALSA configuration that makes each pair an ALSA PCM through the corvelmk plugin.
//   devices        one line per device: card, name, direction, the blocks the machine missed on its pair, the
//                  formats of each data range
//   alsa config    the plugin's type and one PCM per pair (playback and capture of one name), for ~/.asoundrc or
//                  an alsa.conf.d file; the PCMs name this prefix, so they reach this machine whatever the
//                  environment of the ALSA program
#include "alsa/config_text.h"
#include "host/audio/client/audio_client.h"
#include "host/daemon_launcher.h"
#include "tools/commands.h"
#include "tools/machine_call.h"

#include <cctype>
#include <iomanip>
#include <map>
#include <sstream>

namespace cvtools {
namespace {

constexpr const char* kPluginFile = "libasound_module_pcm_corvelmk.so";
constexpr const char* kFamilyPrefix = "Corvel MK ";

// The machine's devices; nullopt after saying why.
std::optional<std::vector<cvaudio::DeviceInfo>> ListDevices(CommandContext& context) {
    cvprefix::Prefix* prefix = context.prefix();
    if (!prefix) return std::nullopt;
    cvaudio::ClientError error;
    std::unique_ptr<cvaudio::AudioClient> client = cvaudio::AudioClient::Connect(prefix->runtimeDir(), error);
    std::optional<std::vector<cvaudio::DeviceInfo>> devices;
    if (client) devices = client->Devices(error);
    if (!devices) context.fail(error.message);
    return devices;
}

std::string Ranges(const cvaudio::DeviceInfo& device) {
    std::string text;
    for (const cvaudio::FormatRange& range : device.ranges) text += (text.empty() ? "" : ", ") + DescribeRange(range);
    return text;
}

int devices(CommandContext& context) {
    const std::optional<std::vector<cvaudio::DeviceInfo>> list = ListDevices(context);
    if (!list) return kExitFailed;
    if (list->empty()) {
        context.out() << "no audio devices: the machine's driver offers no wave filters\n";
        return kExitOk;
    }
    std::size_t width = 6;
    for (const cvaudio::DeviceInfo& device : *list) width = std::max(width, device.name.size());
    // The blocks the machine missed on each device's pair (corvelmk stats); "-" where it does not say.
    const std::optional<cvhost::MachineStats> stats = AskMachineStats(context, false, true);
    context.out() << "card  " << std::left << std::setw(static_cast<int>(width)) << "device"
                  << "  direction  missed  formats\n";
    for (const cvaudio::DeviceInfo& device : *list) {
        const cvhost::PairStats* pair =
            stats ? cvhost::FindPairStats(*stats, device.card, device.direction == cvaudio::Direction::Playback,
                                          device.name)
                  : nullptr;
        context.out() << std::left << std::setw(4) << device.card << "  " << std::setw(static_cast<int>(width))
                      << device.name << "  " << std::setw(9) << DirectionName(device.direction) << "  "
                      << std::setw(6) << (pair != nullptr ? std::to_string(pair->Missed()) : std::string("-")) << "  "
                      << Ranges(device) << "\n";
    }
    context.out().flush();
    return context.out() ? kExitOk : context.fail("cannot write the output");
}

// "corvelmk_0_1_2" for "Corvel MK 1-2" of card 0.
std::string PcmName(int card, const std::string& name) {
    std::string part = name.starts_with(kFamilyPrefix) ? name.substr(std::string(kFamilyPrefix).size()) : name;
    for (char& c : part) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return "corvelmk_" + std::to_string(card) + "_" + part;
}


int alsaConfig(CommandContext& context) {
    const std::optional<std::vector<cvaudio::DeviceInfo>> list = ListDevices(context);
    if (!list) return kExitFailed;
    std::map<std::pair<int, std::string>, std::vector<std::string>> pairs;  // directions of each card's pair
    for (const cvaudio::DeviceInfo& device : *list) {
        pairs[{device.card, device.name}].push_back(DirectionName(device.direction));
    }
    const std::filesystem::path plugin = cvhost::ProgramBesideSelf(kPluginFile);
    std::ostringstream text;
    text << "# The Corvel MK machine of " << context.prefix()->root().string() << " for ALSA programs, e.g.\n"
         << "# aplay -D " << (pairs.empty() ? std::string("corvelmk_0_1_2") : PcmName(pairs.begin()->first.first, pairs.begin()->first.second))
         << " FILE.wav; put it in ~/.asoundrc or an alsa.conf.d file.\n"
         << "pcm_type.corvelmk {\n\tlib " << cvalsa::ConfigQuoted(plugin.string()) << "\n}\n";
    if (pairs.empty()) text << "# the machine's driver offers no wave filters: no PCM\n";
    for (const auto& [pair, directions] : pairs) {
        std::string said;
        for (const std::string& d : directions) said += (said.empty() ? "" : ", ") + d;
        text << "pcm." << PcmName(pair.first, pair.second) << " {\n"
             << "\ttype corvelmk\n\tcard " << pair.first << "\n\tpair " << cvalsa::ConfigQuoted(pair.second) << "\n"
             << "\tprefix " << cvalsa::ConfigQuoted(context.prefix()->root().string()) << "\n"
             << "\thint {\n\t\tshow on\n\t\tdescription "
             << cvalsa::ConfigQuoted(pair.second + ", card " + std::to_string(pair.first) + " (" + said + ")") << "\n\t}\n}\n";
    }
    context.out() << text.str();
    context.out().flush();
    return context.out() ? kExitOk : context.fail("cannot write the output");
}

}  // namespace

void addAudioDeviceCommands(CLI::App& app, CommandContext& context) {
    CLI::App* list = app.add_subcommand("devices", "List the machine's playback and capture devices");
    list->callback([&context] { context.action = [&context] { return devices(context); }; });

    CLI::App* alsa = app.add_subcommand("alsa", "ALSA programs through the machine's audio stack");
    alsa->require_subcommand(1);
    CLI::App* config = alsa->add_subcommand("config", "Print the ALSA configuration of the plugin and one PCM per pair");
    config->callback([&context] { context.action = [&context] { return alsaConfig(context); }; });
}

}  // namespace cvtools
