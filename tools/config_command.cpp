// `corvelmk config show CARD` and `corvelmk config set CARD NAME VALUE`: a card's configuration block through
// the configuration read and write requests, one line "Name = value" per named field in block order. A set
// reads the block, changes one word and writes the whole block back, as the panel's settings dialog does.
#include "shared/config_block.h"
#include "shared/config_ranges.h"
#include "shared/ioctl_codes.h"
#include "tools/card_link.h"
#include "tools/commands.h"
#include "tools/device_arguments.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace cvtools {

namespace {

struct ConfigOptions {
    std::string card;
    std::string name;
    std::string value;
};

// The identity words come from the board and the live words are overwritten on every read, so a value
// written there would not stick: the panel never changes them either.
bool IsReadOnly(const cvwire::ConfigField& field) {
    constexpr const cvwire::ConfigField* kReadOnly[] = {
        &cvwire::cfg::kBoardVendor,          &cvwire::cfg::kBoardDevice, &cvwire::cfg::kBoardRevision,
        &cvwire::cfg::kBoardBuild,           &cvwire::cfg::kEdition,     &cvwire::cfg::kBlockInterruptCount,
        &cvwire::cfg::kSrcActive[0],
    };
    for (const cvwire::ConfigField* readOnly : kReadOnly) {
        if (readOnly->offset == field.offset) return true;
    }
    return false;
}

std::string KindText(cvwire::ConfigKind kind) {
    switch (kind) {
    case cvwire::ConfigKind::kBool: return "0, 1, true or false";
    case cvwire::ConfigKind::kHz: return "a sample rate in Hz above 0";
    case cvwire::ConfigKind::kUint32: break;
    }
    return "an unsigned 32-bit number (decimal or 0x hex)";
}

std::optional<std::uint32_t> ParseValue(const cvwire::ConfigField& field, const std::string& text) {
    switch (field.kind) {
    case cvwire::ConfigKind::kBool:
        if (text == "1" || text == "true") return 1u;
        if (text == "0" || text == "false") return 0u;
        return std::nullopt;
    case cvwire::ConfigKind::kHz: {
        const auto hz = Number(text);
        if (!hz || *hz == 0) return std::nullopt;
        return hz;
    }
    case cvwire::ConfigKind::kUint32: break;
    }
    return Number(text);
}

// The vendor and device words are four ASCII digits, the first in the most significant byte.
bool IsAsciiIdentity(const cvwire::ConfigField& field) {
    return field.offset == cvwire::cfg::kBoardVendor.offset || field.offset == cvwire::cfg::kBoardDevice.offset;
}

// Bools as 0/1 (any non-zero word counts as set); the vendor and device words in hex with their digits, as
// they read on the board; everything else as its number.
std::string FieldText(const cvwire::ConfigBlock& block, const cvwire::ConfigField& field) {
    const std::uint32_t word = block.get(field);
    if (IsAsciiIdentity(field)) {
        std::string text = Hex32(word);
        std::string digits;
        for (int shift = 24; shift >= 0; shift -= 8) {
            const char c = static_cast<char>((word >> shift) & 0xFF);
            if (c < 0x20 || c > 0x7E) return text;
            digits.push_back(c);
        }
        return text + " \"" + digits + "\"";
    }
    return std::to_string(field.kind == cvwire::ConfigKind::kBool ? field.normalized(word) : word);
}

// A value the card cannot work with is shown as it is kept, followed by why.
void PrintField(std::ostream& out, const cvwire::ConfigBlock& block, const cvwire::ConfigField& field) {
    out << field.name << " = " << FieldText(block, field);
    if (const auto problem = cvwire::ConfigValueProblem(block, field)) out << "  (out of range: " << *problem << ")";
    out << "\n";
}

// Every `config set` of one prefix takes its turn on this lock for its read, change and write of the block:
// two sets that overlapped would each write back the block they read, and the later one would undo the other's
// change while both reported success.
class BlockChangeLock {
public:
    static std::optional<BlockChangeLock> Take(CommandContext& context) {
        cvprefix::Prefix* prefix = context.prefix();
        if (prefix == nullptr) return std::nullopt;
        const std::filesystem::path path = prefix->runtimeDir() / "config-block.lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            context.fail("cannot open " + path.string() + ": " + std::strerror(errno));
            return std::nullopt;
        }
        int taken;
        while ((taken = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (taken != 0) {
            context.fail("cannot lock " + path.string() + ": " + std::strerror(errno));
            ::close(fd);
            return std::nullopt;
        }
        return BlockChangeLock(fd);
    }
    BlockChangeLock(BlockChangeLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    BlockChangeLock(const BlockChangeLock&) = delete;
    BlockChangeLock& operator=(const BlockChangeLock&) = delete;
    BlockChangeLock& operator=(BlockChangeLock&&) = delete;
    ~BlockChangeLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    explicit BlockChangeLock(int fd) : fd_(fd) {}
    int fd_;
};

std::optional<cvwire::ConfigBlock> ReadBlock(CommandContext& context, CardLink& link) {
    std::vector<std::uint8_t> bytes(cvwire::kConfigBlockSize, 0);
    if (!link.Control(cvwire::kIoctlConfigurationRead, {}, bytes, "configuration read")) return std::nullopt;
    std::optional<cvwire::ConfigBlock> block = cvwire::ConfigBlock::FromBytes(bytes);
    if (!block) {
        context.fail("configuration read returned " + std::to_string(bytes.size()) + " bytes instead of " +
                     std::to_string(cvwire::kConfigBlockSize));
    }
    return block;
}

int Show(CommandContext& context, const ConfigOptions& options) {
    const auto card = CardNumber(options.card);
    if (!card) return context.fail("CARD must be a card number from 0 to 7", kExitWrongArguments);
    std::unique_ptr<CardLink> link = CardLink::Open(context, *card);
    if (!link) return kExitFailed;
    const std::optional<cvwire::ConfigBlock> block = ReadBlock(context, *link);
    if (!block) return kExitFailed;
    for (const cvwire::ConfigField& field : cvwire::kConfigFields) PrintField(context.out(), *block, field);
    return kExitOk;
}

int Set(CommandContext& context, const ConfigOptions& options) {
    const auto card = CardNumber(options.card);
    if (!card) return context.fail("CARD must be a card number from 0 to 7", kExitWrongArguments);
    const cvwire::ConfigField* field = cvwire::FindConfigField(options.name);
    if (field == nullptr) {
        return context.fail("no configuration field is named " + options.name +
                                " (config show lists them)",
                            kExitWrongArguments);
    }
    if (IsReadOnly(*field)) {
        return context.fail(options.name + " is reported by the card and cannot be changed", kExitWrongArguments);
    }
    const auto value = ParseValue(*field, options.value);
    if (!value) {
        return context.fail(options.name + " takes " + KindText(field->kind) + ", not " + options.value,
                            kExitWrongArguments);
    }

    const std::optional<BlockChangeLock> lock = BlockChangeLock::Take(context);
    if (!lock) return kExitFailed;
    std::unique_ptr<CardLink> link = CardLink::Open(context, *card);
    if (!link) return kExitFailed;
    // Like the settings dialog: no change while a channel pair of the card is open.
    std::vector<std::uint8_t> configurable(4, 0);
    if (!link->Control(cvwire::kIoctlConfigurableQuery, {}, configurable, "configurable query")) return kExitFailed;
    const std::optional<std::uint32_t> answer = cvwire::ReadU32(configurable, 0);
    if (!answer) return context.fail("configurable query returned " + std::to_string(configurable.size()) + " bytes");
    if (*answer == 0) {
        return context.fail("card " + options.card + " is in use (a channel pair is open): its settings cannot be "
                            "changed now");
    }
    std::optional<cvwire::ConfigBlock> block = ReadBlock(context, *link);
    if (!block) return kExitFailed;
    block->set(*field, *value);
    std::vector<std::uint8_t> none;
    if (!link->Control(cvwire::kIoctlConfigurationWrite, block->bytes(), none, "configuration write")) {
        return kExitFailed;
    }
    // The driver may have adjusted the value while applying it: show what it keeps.
    const std::optional<cvwire::ConfigBlock> stored = ReadBlock(context, *link);
    if (!stored) return kExitFailed;
    PrintField(context.out(), *stored, *field);
    // The card keeps what it is given; a value it cannot work with is said at once, not found out at the next
    // start.
    if (const auto problem = cvwire::ConfigValueProblem(*stored, *field)) {
        context.err() << "corvelmk: warning: " << field->name << " = " << stored->get(*field) << " " << *problem
                      << "\n";
    }
    return kExitOk;
}

}  // namespace

void addConfigCommands(CLI::App& app, CommandContext& context) {
    auto options = std::make_shared<ConfigOptions>();
    CLI::App* config = app.add_subcommand("config", "Show or change a card's configuration block");
    config->require_subcommand(1);
    config->footer("Exit 1 when a request fails (its status is printed) or the card is in use; exit 2 for wrong "
                   "arguments.");
    CLI::App* show = config->add_subcommand("show", "Print every named field as \"Name = value\", in block order");
    show->add_option("CARD", options->card, "The card number, 0-7")->required();
    show->callback([&context, options] {
        context.action = [&context, options] { return Show(context, *options); };
    });
    CLI::App* set = config->add_subcommand(
        "set", "Change one field (read, change, write the block), then print the value the card keeps");
    set->add_option("CARD", options->card, "The card number, 0-7")->required();
    set->add_option("NAME", options->name, "The field's name as config show prints it, e.g. DefaultRate")
        ->required();
    set->add_option("VALUE", options->value, "The new value: bools 0/1/true/false, rates in Hz, else a number")
        ->required();
    set->callback([&context, options] {
        context.action = [&context, options] { return Set(context, *options); };
    });
}

}  // namespace cvtools
