// `corvelmk clock show CARD` prints a card's clock sources and its sync group from the card's clock states
// (command 8) and configuration block; `corvelmk clock watch CARD [--count N]` prints each clock event the card
// reports (its clock mode and its rate) as it comes, until Ctrl-C, the N-th event or the card's end.
#include "host/device_wire.h"
#include "shared/card_events.h"
#include "shared/command_frame.h"
#include "shared/config_block.h"
#include "shared/ioctl_codes.h"
#include "shared/le.h"
#include "tools/card_link.h"
#include "tools/commands.h"
#include "tools/device_arguments.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace cvtools {

namespace {

namespace layout = cvwire::cmd_layout;
namespace size = cvwire::cmd_size;

// The index is the source's record number in the command 8 reply. kSources is taken from this
// table's length, so both loops in Show and SourceName follow it.
constexpr const char* kSourceNames[] = {"Internal", "Word/Super-Clock", "AES Input 1", "SyncBus", "TDM Bus"};
constexpr std::size_t kSources = sizeof kSourceNames / sizeof kSourceNames[0];

// Both subcommands fill one ClockOptions. Fields stay as text so each command parses them and
// reports its own errors.
struct ClockOptions {
    std::string card;
    std::string count;
};

// Reads the 32-bit word at `offset` as signed, so all bits set reads as -1. first<4> needs four
// bytes past offset.
std::int32_t WordAt(std::span<const std::uint8_t> payload, std::size_t offset) {
    return static_cast<std::int32_t>(cvwire::LoadU32(payload.subspan(offset).first<4>()));
}

std::string SourceName(std::int64_t index) {
    // Any other index, including -1 or 7, prints as "source N" rather than reading past the table.
    if (index >= 0 && static_cast<std::size_t>(index) < kSources) return kSourceNames[index];
    return "source " + std::to_string(index);
}

std::string ModeText(std::uint32_t mode) {
    switch (mode) {
        case 1: return "1 (192 kHz)";
        case 2: return "2 (96 kHz)";
        case 3: return "3 (48 kHz)";
        case 4: return "4 (wide, up to 212 kHz)";
        case 5: return "5 (wide, up to 164 kHz)";
        // Unknown values still print their number.
        default: return std::to_string(mode) + " (not a clock mode)";
    }
}

std::string SwitchModeText(std::uint32_t mode) {
    switch (mode) {
        case 0: return "0 (the group stays on its source)";
        case 1: return "1 (a pair's preference switches an idle group)";
        case 2: return "2 (only the preferred source)";
        default: return std::to_string(mode) + " (every preference counts as the internal clock)";
    }
}

std::optional<std::vector<std::uint8_t>> ClockStates(CommandContext& context, CardLink& link) {
    std::vector<std::uint8_t> frame(cvwire::kCommandHeaderBytes);
    // Command 8 carries no payload; the frame is only the command header.
    cvwire::EncodeCommandFrame(8, {}, frame);
    // Sized for the header plus exactly the clock-state payload and zeroed, so unanswered bytes
    // read as 0.
    std::vector<std::uint8_t> response(cvwire::kResponseHeaderBytes + size::kClockStates, 0);
    if (!link.Control(cvwire::kIoctlCommandRead, frame, response, "clock states (command 8)")) return std::nullopt;
    const std::optional<cvwire::ResponseHeader> header = cvwire::ReadResponseHeader(response);
    // Accepted only for result 1 with exactly kClockStates bytes. A missing header is reported as
    // result 0 with 0 bytes.
    if (!header || header->result != 1 || header->length != static_cast<std::int32_t>(size::kClockStates)) {
        context.fail("clock states (command 8): the card answered result " +
                     std::to_string(header ? header->result : 0) + " with " +
                     std::to_string(header ? header->length : 0) + " bytes");
        return std::nullopt;
    }
    // Stripping the header makes the cmd_layout offsets index the payload directly.
    response.erase(response.begin(), response.begin() + cvwire::kResponseHeaderBytes);
    return response;
}

int Show(CommandContext& context, const ClockOptions& options) {
    const auto card = CardNumber(options.card);
    if (!card) return context.fail("CARD must be a card number from 0 to 7", kExitWrongArguments);
    std::unique_ptr<CardLink> link = CardLink::Open(context, *card);
    if (!link) return kExitFailed;
    const std::optional<std::vector<std::uint8_t>> states = ClockStates(context, *link);
    if (!states) return kExitFailed;
    std::vector<std::uint8_t> blockBytes(cvwire::kConfigBlockSize, 0);
    if (!link->Control(cvwire::kIoctlConfigurationRead, {}, blockBytes, "configuration read")) return kExitFailed;
    const std::optional<cvwire::ConfigBlock> block = cvwire::ConfigBlock::FromBytes(blockBytes);
    // A block that does not parse is reported by the size the read returned.
    if (!block) return context.fail("configuration read returned " + std::to_string(blockBytes.size()) + " bytes");
    const std::span<const std::uint8_t> p(*states);
    namespace cfg = cvwire::cfg;

    std::ostream& out = context.out();
    std::int32_t selected = -1;
    std::int32_t users = 0;
    // This first pass finds the selected source before printing, because the summary line names
    // it. If several records are marked, the last wins; -1 means none.
    for (std::size_t i = 0; i < kSources; ++i) {
        const std::size_t r = layout::kClockSourceRecords + i * layout::kClockSourceRecordSize;
        if (WordAt(p, r + layout::kClockStatusSelected) != 0) selected = static_cast<std::int32_t>(i);
    }
    const std::int32_t current = WordAt(p, layout::kClockCurrentSource);
    out << "card " << *card << ": clock mode " << ModeText(block->get(cfg::kClockMode)) << ", speed bits "
        << WordAt(p, layout::kClockState) << "\n";
    out << "sync group: current " << SourceName(current) << ", selected "
        << (selected >= 0 ? SourceName(selected) : std::string("none")) << ", preferred "
        << SourceName(block->get(cfg::kPrefCsrc)) << ", switch mode " << SwitchModeText(block->get(cfg::kClockSwitchMode))
        << "\n";
    out << "  default rate " << block->get(cfg::kDefaultRate) << " Hz, "
        << (block->flag(cfg::kKeepLastRate) ? "keeps the last rate" : "returns to the default rate when unused")
        << "; SyncBus " << (WordAt(p, layout::kClockSyncBusMaster) != 0 ? "master, clocked from " +
                                                                                SourceName(WordAt(p, layout::kClockCardWord))
                                                                          : std::string("slave"))
        << "\n";
    char line[200];
    // Column widths match the per-source row format below, so the headings line up.
    std::snprintf(line, sizeof line, "%-2s %-17s %-15s %8s %10s %9s %-10s %5s\n", "#", "source", "window (Hz)", "set",
                  "requested", "measured", "lock", "users");
    out << line;
    for (std::size_t i = 0; i < kSources; ++i) {
        const std::size_t r = layout::kClockSourceRecords + i * layout::kClockSourceRecordSize;
        const std::string window = std::to_string(WordAt(p, r + layout::kClockStatusMinimum)) + "-" +
                                   std::to_string(WordAt(p, r + layout::kClockStatusMaximum));
        const bool watched = WordAt(p, r + layout::kClockStatusMeasured) != 0;
        const bool locked = WordAt(p, r + layout::kClockSourceActive) != 0;
        // A source without lock prints "no lock" whatever its measured flag; a locked one that is
        // not measured prints "unwatched".
        const std::string lock = locked ? (watched ? "locked" : "unwatched") : "no lock";
        // Users are summed over all sources; a total of 0 prints "the group is idle".
        users += WordAt(p, r + layout::kClockStatusUsers);
        std::snprintf(line, sizeof line, "%-2zu %-17s %-15s %8d %10d %9d %-10s %5d", i, kSourceNames[i],
                      window.c_str(), WordAt(p, r + layout::kClockStatusSet), WordAt(p, r + layout::kClockStatusRequested),
                      WordAt(p, r + layout::kClockStatusMeasuredRate), lock.c_str(),
                      WordAt(p, r + layout::kClockStatusUsers));
        out << line;
        // One row can carry several marks, e.g. current, selected and preferred together.
        if (static_cast<std::int32_t>(i) == current) out << "  current";
        if (static_cast<std::int32_t>(i) == selected) out << "  selected";
        if (block->get(cfg::kPrefCsrc) == i) out << "  preferred";
        // A rate is shown only for a locked source whose value is nonzero.
        if (locked && WordAt(p, r + layout::kClockSourceValue) != 0) {
            out << "  runs at " << WordAt(p, r + layout::kClockSourceValue) << " Hz";
        }
        out << "\n";
    }
    out << (users == 0 ? "the group is idle\n" : "the group's sources have " + std::to_string(users) + " user(s)\n");
    return kExitOk;
}

std::string EventText(const cvhost::WaitedEvent& waited) {
    // Events with another GUID are described by size only; they are never decoded as card events.
    if (!std::equal(waited.guid.begin(), waited.guid.end(), cvwire::kCardEventGuid.begin())) {
        return "an event of another kind (" + std::to_string(waited.data.size()) + " bytes)";
    }
    const std::optional<cvwire::CardEvent> event = cvwire::DecodeCardEvent(waited.data);
    // A card-event GUID whose data does not decode gets its own line, so only decoded events reach
    // the switch.
    if (!event) return "a card event of " + std::to_string(waited.data.size()) + " bytes that does not decode";
    switch (event->code) {
        case cvwire::kCardEventClockMode: return "clock mode " + ModeText(event->value);
        case cvwire::kCardEventRate: return "rate " + std::to_string(event->value) + " Hz";
        default: return "card event " + Hex32(event->code) + " value " + std::to_string(event->value);
    }
}

int Watch(CommandContext& context, const ClockOptions& options) {
    const auto card = CardNumber(options.card);
    if (!card) return context.fail("CARD must be a card number from 0 to 7", kExitWrongArguments);
    std::optional<std::uint32_t> count;
    if (!options.count.empty()) {
        count = Number(options.count);
        // 0 is refused along with non-numbers, so a given count always allows at least one event.
        if (!count || *count == 0) return context.fail("--count must be a number of events from 1 on", kExitWrongArguments);
    }
    cvprefix::Prefix* prefix = context.prefix();
    if (prefix == nullptr) return kExitFailed;
    std::uint32_t status = 0;
    std::string error;
    std::unique_ptr<tvdevio::DeviceFile> file =
        tvdevio::DeviceFile::Open(prefix->runtimeDir(), CardInterfaceName(*card), status, error);
    if (!file) {
        return context.fail("card " + std::to_string(*card) + ": " + error + " (status=" + Hex32(status) +
                            "; is the machine running with card " + std::to_string(*card) + "?)");
    }
    // The first event wait is submitted before anything is printed; its reply is collected in the
    // loop below.
    std::optional<std::uint32_t> id = file->SubmitEventWait(error);
    if (!id) return context.fail("card " + std::to_string(*card) + ": " + error);
    // The machine takes a file's requests in order, so once a later one is answered the wait is in place and no
    // event from here on is missed: only then does the watch say it runs.
    const std::array<std::uint8_t, 8> nowhere{};
    // Zeroed 8 bytes go out as a mapping query. Its reply is used only for the ordering described
    // above.
    const std::optional<std::uint32_t> sync = file->SubmitMapping(cvhost::kWireMappingQuery, nowhere, 8, error);
    if (!sync) return context.fail("card " + std::to_string(*card) + ": " + error);
    // Only a lost connection stops the watch here; any other status of the query is let through.
    if (file->Wait(*sync).status == tvdevio::kStatusConnectionLost) {
        return context.fail("card " + std::to_string(*card) + ": the card or the machine went away");
    }
    // std::endl flushes, so anyone reading the output sees the ready line at once.
    context.out() << "watching card " << *card << "'s clock events (Ctrl-C ends)" << std::endl;
    for (std::uint32_t seen = 0;;) {
        // Blocks until the pending wait completes with one event or an error.
        const tvdevio::IoResult result = file->Wait(*id);
        if (result.status != 0) {
            const std::string why = result.status == tvdevio::kStatusConnectionLost
                                        ? "the card or the machine went away"
                                        : "the event wait failed";
            return context.fail("card " + std::to_string(*card) + ": " + why + " (status=" + Hex32(result.status) + ")");
        }
        const std::optional<cvhost::WaitedEvent> waited = cvhost::DecodeWaitedEvent(result.output);
        if (!waited) return context.fail("card " + std::to_string(*card) + ": an event reply that does not decode");
        // Lost events are reported before the event that arrived.
        if (waited->dropped != 0) context.out() << "(" << waited->dropped << " events lost)\n";
        context.out() << EventText(*waited) << std::endl;
        // Events are counted only with --count, e.g. --count 1 breaks after the first printed
        // event; without it only an error ends the loop.
        if (count && ++seen >= *count) break;
        // Each wait yields one event, so a new wait is submitted after every event.
        id = file->SubmitEventWait(error);
        if (!id) return context.fail("card " + std::to_string(*card) + ": " + error);
    }
    return kExitOk;
}

}  // namespace

void addClockCommands(CLI::App& app, CommandContext& context) {
    auto options = std::make_shared<ClockOptions>();
    CLI::App* group = app.add_subcommand("clock", "Show a card's clock sources or watch its clock events");
    // The group needs exactly one of show or watch.
    group->require_subcommand(1);
    CLI::App* show = group->add_subcommand("show", "Print every clock source and the card's sync group");
    show->add_option("CARD", options->card, "The card number, 0-7")->required();
    // The callback only stores the action in the context, so Show runs when that action is
    // invoked, not during parsing. The shared_ptr copy keeps the options alive after this function
    // returns.
    show->callback([&context, options] { context.action = [&context, options] { return Show(context, *options); }; });
    CLI::App* watch = group->add_subcommand("watch", "Print each clock mode and rate change of a card as it comes");
    watch->add_option("CARD", options->card, "The card number, 0-7")->required();
    watch->add_option("--count", options->count, "End after this many events (default: run until Ctrl-C)");
    watch->callback([&context, options] { context.action = [&context, options] { return Watch(context, *options); }; });
}

}  // namespace cvtools
