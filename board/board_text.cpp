/*
 * Renders a board's state as plain-text tables: each decoded register with its read value, last
 * written value and write count; the chips on the serial port with their written registers and the
 * port's error counters; and the audio engine's state with its missed halves and input sources.
 * The register and chip formatters work on a BoardState copy, and their Board overloads take
 * State() once. FormatAudio takes the Board itself because it also asks it for each input pair's
 * source.
 */
#include "board/board_text.h"

#include <cinttypes>
#include <cstdio>

namespace cvboard {

namespace {

// Used for both the header row and every register row so the columns line up; a name longer than
// 24 characters pushes the later columns right.
constexpr const char* kRegistersFormat = "%-6s %-24s %-10s %-10s %s\n";

// Always ten characters, "0x" and eight upper-case digits, which leaves room in 16 bytes for the
// terminator.
std::string Hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

std::string FormatRegisters(const Board& board) { return FormatRegisters(board.State()); }

std::string FormatRegisters(const BoardState& state) {
    char line[128];
    std::snprintf(line, sizeof line, kRegistersFormat, "offset", "register", "read", "written", "writes");
    std::string text = line;
    // Walks every aligned offset of the window and skips those RegisterName does not decode, so
    // only named registers are listed.
    for (std::uint32_t offset = 0; offset < kWindowLength; offset += 4) {
        const char* name = Board::RegisterName(offset);
        if (name == nullptr) continue;
        char where[8];
        std::snprintf(where, sizeof where, "0x%03X", offset);
        const std::optional<std::uint32_t> written = state.LastWritten(offset);
        const std::string count = std::to_string(state.writes[offset / 4]);
        // The read column comes from Peek, so printing acknowledges no status flags; a register
        // never written since power-up shows "-" as written.
        std::snprintf(line, sizeof line, kRegistersFormat, where, name, Hex32(Board::Peek(state, offset)).c_str(),
                      written ? Hex32(*written).c_str() : "-", count.c_str());
        text += line;
    }
    return text;
}

std::string FormatChips(const Board& board) { return FormatChips(board.State()); }

std::string FormatChips(const BoardState& state) {
    std::string text;
    char line[192];
    // Each chip gets its frame count, then only the registers written so far, the index in two
    // decimal digits and the value in two hex digits.
    for (const ChipInfo& device : kChips) {
        const ChipRegisterFile& registers = state.ChipRegisters(device.select);
        std::snprintf(line, sizeof line, "chip %u: %s, frames %" PRIu64 "\n", device.select, device.name,
                      registers.frames);
        text += line;
        for (std::uint32_t reg = 0; reg < device.registers; ++reg) {
            if (!registers.written[reg]) continue;
            std::snprintf(line, sizeof line, "  r%02u = 0x%02X\n", reg, static_cast<unsigned>(registers.values[reg]));
            text += line;
        }
    }
    const SerialCounters& counters = state.serial.counters;
    std::snprintf(line, sizeof line,
                  "serial port: frames %" PRIu64 ", more than one chip select %" PRIu64 ", cut short %" PRIu64
                  ", too long %" PRIu64 ", wrong first byte %" PRIu64 ", stray clock %" PRIu64 "\n",
                  counters.frames, counters.multipleSelects, counters.cutShort, counters.tooLong,
                  counters.badFirstByte, counters.strayClocks);
    text += line;
    return text;
}

std::string FormatAudio(const Board& board) {
    const BoardState state = board.State();
    const DmaState& dma = state.dma;
    const AudioState& audio = state.audio;
    char line[256];
    // "starting" covers DMA enable set before the start interrupt has come; "running" needs that
    // interrupt.
    std::snprintf(line, sizeof line, "engine: %s, run bit %s, %u Hz, ring %u frames\n",
                  dma.running ? "running" : dma.enabled ? "starting" : "stopped", dma.run ? "set" : "clear",
                  dma.sampleRate, dma.ringFrames);
    std::string text = line;
    std::snprintf(line, sizeof line,
                  "halves %" PRIu64 " (run bit clear %" PRIu64 ", not moved %" PRIu64 "), play reads %" PRIu64
                  ", record writes %" PRIu64 ", bus errors %" PRIu64,
                  audio.halves, audio.silentHalves, dma.audioHalvesDropped, audio.playReads, audio.recordWrites,
                  audio.busErrors);
    text += line;
    // The address is printed only after at least one bus error, since it means nothing before one.
    if (audio.busErrors != 0) {
        std::snprintf(line, sizeof line, " (last at 0x%08" PRIX64 ")", audio.lastBusErrorAddress);
        text += line;
    }
    text += "\n";
    // The halves each enabled channel pair missed: passed without an interrupt of their own.
    std::snprintf(line, sizeof line, "halves without an interrupt %" PRIu64 ", missed per pair:", dma.skippedHalves);
    text += line;
    bool any = false;
    // Pairs print one-based as channel numbers: pair 0 is channels 1-2, pair 3 is 7-8. Play comes
    // before record within a pair, and "none" ends the line when no pair missed anything.
    for (std::size_t pair = 0; pair < kChannelPairs; ++pair) {
        for (const bool play : {true, false}) {
            const std::uint64_t missed = play ? audio.playPairMissed[pair] : audio.recordPairMissed[pair];
            if (missed == 0) continue;
            std::snprintf(line, sizeof line, " %s %zu-%zu %" PRIu64, play ? "play" : "record", 2 * pair + 1,
                          2 * pair + 2, missed);
            text += line;
            any = true;
        }
    }
    text += any ? "\n" : " none\n";
    // One line per input pair, with the source that the board reports for it.
    for (int pair = 0; pair < kInputPairs; ++pair) {
        text += "input " + std::to_string(pair) + ": " + board.InputSource(pair).ToString() + "\n";
    }
    return text;
}

}  // namespace cvboard
