// Random bytes as what the low-latency client reads from the driver, another process: the shared info block,
// the block-size table and its answer, the 56-byte notification, clock, buffer and name records. The first byte
// chooses the decoder. Beyond "no crash": what a decoder takes holds the bounds the client relies on (entries
// inside the bytes, buffer indexes 0 or 1, rising block sizes, two halves in order), and a refusal says why.
#include "lowlatency/asio_records.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

namespace {

// Prints the broken rule under the target's name and aborts, so the fuzzer keeps the input as a
// crash. The flush gets the message out before the process ends.
[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "asio_records_fuzz: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

void Check(bool holds, const std::string& what) {
    if (!holds) Fail(what);
}

// A decoder may refuse any bytes, but only with a non-empty error. This checks the reason alone;
// each case checks what was taken.
void Refusal(bool taken, const std::string& error, const char* kind) {
    if (!taken && error.empty()) Fail(std::string("a ") + kind + " refused without a reason");
}

// Copies the first 8 bytes in host byte order. Fewer than 8 give a token of 0, which case 0 pairs
// with an empty block.
std::uint64_t Token(std::span<const std::uint8_t> bytes) {
    std::uint64_t token = 0;
    if (bytes.size() >= 8) std::memcpy(&token, bytes.data(), 8);
    return token;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no byte to choose the decoder, so it is skipped.
    if (size == 0) return 0;
    // The first byte modulo 8 picks the case: 0x0B gives 3, the clock list. The decoder sees only
    // the bytes after it.
    const std::uint8_t kind = data[0] % 8;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    std::string error;
    switch (kind) {
        case 0: {
            // The token rides in front of the block, as the client knows it from the map request.
            const std::span<const std::uint8_t> block = bytes.size() >= 8 ? bytes.subspan(8) : bytes.subspan(0, 0);
            // The token is read from the same 8 bytes the block is cut after, so the block never
            // includes them.
            const auto info = cvasio::DecodeInfoBlock(block, Token(bytes), error);
            Refusal(info.has_value(), error, "info block");
            if (info) {
                // Entries must lie inside the block. With 2 inputs and 1 output it needs 24 + 56 *
                // 3 = 192 bytes. Inputs must be marked as inputs, outputs must not be, and each
                // name holds at most 32 characters.
                Check(24 + 56 * (info->inputs.size() + info->outputs.size()) <= block.size(), "entries beyond the block");
                for (const auto& pair : info->inputs) Check(pair.isInput && pair.name.size() <= 32, "a bad input entry");
                for (const auto& pair : info->outputs) Check(!pair.isInput && pair.name.size() <= 32, "a bad output entry");
            }
            break;
        }
        case 1: {
            const auto note = cvasio::DecodeNotification(bytes, error);
            Refusal(note.has_value(), error, "notification");
            // A taken notification came from exactly 56 bytes and names buffer 0 or 1.
            if (note) Check(note->bufferIndex <= 1 && bytes.size() == 56, "a notification out of bounds");
            break;
        }
        case 2: {
            const auto sizes = cvasio::DecodeBlockSizeTable(bytes, error);
            Refusal(sizes.has_value(), error, "block-size table");
            if (sizes) {
                // All 127 entries are multiples of 16 from 32 to 2048 and strictly rising, so a
                // repeat such as 64, 64 fails.
                Check(sizes->size() == 127, "a table of another length");
                for (std::size_t i = 0; i < sizes->size(); ++i) {
                    Check((*sizes)[i] >= 32 && (*sizes)[i] <= 2048 && (*sizes)[i] % 16 == 0, "a size out of range");
                    if (i > 0) Check((*sizes)[i] > (*sizes)[i - 1], "sizes that do not rise");
                }
            }
            // The same bytes are tried as the table's answer, and only its refusal reason is
            // checked.
            const auto reply = cvasio::DecodeBlockTableReply(bytes, error);
            Refusal(reply.has_value(), error, "block-size table answer");
            break;
        }
        case 3: {
            const auto clocks = cvasio::DecodeClockSources(bytes, error);
            Refusal(clocks.has_value(), error, "clock list");
            if (clocks) {
                // Each clock record takes 48 bytes, so 3 records must come from exactly 144 bytes,
                // with nothing left over.
                Check(clocks->size() * 48 == bytes.size(), "clock records beyond the answer");
                for (const auto& clock : *clocks) Check(clock.name.size() < 32 + 1, "a clock name beyond its field");
            }
            break;
        }
        case 4: {
            // The byte after the kind gives the count asked for, 0 to 7, and the records start
            // after it. An empty rest asks for 0 records from no bytes.
            const std::size_t expected = bytes.empty() ? 0 : bytes[0] % 8;
            const auto records = cvasio::DecodeBufferRecords(bytes.subspan(bytes.empty() ? 0 : 1), expected, error);
            Refusal(records.has_value(), error, "buffer record list");
            if (records) {
                Check(records->size() == expected, "records of another count");
                // Each record needs a channel of 0 or more and two nonzero buffers, with the
                // second above the first.
                for (const auto& r : *records) Check(r.channel >= 0 && r.buffer[0] != 0 && r.buffer[1] > r.buffer[0], "a bad record");
            }
            break;
        }
        case 5: {
            const auto name = cvasio::DecodeDriverName(bytes, error);
            Refusal(name.has_value(), error, "driver name");
            // A taken name leaves at least 5 bytes of the answer outside it, so 10 bytes allow at
            // most 5 characters.
            if (name) Check(name->name.size() + 5 <= bytes.size(), "a name beyond the answer");
            break;
        }
        case 6: {
            // This decoder takes no error string, so there is no refusal to check. Each word that
            // gives a place must fall inside those limits.
            for (std::uint32_t word : cvasio::DecodeChannelMap(bytes)) {
                if (const auto place = cvasio::DecodeChannelWord(word)) {
                    Check(place->card < 16 && place->group < 16 && place->channel < 128, "a channel word out of range");
                }
            }
            break;
        }
        default: {
            // Only kind 7 reaches here, and only its refusal reason is checked.
            const auto words = cvasio::DecodeWords(bytes, 4, error);
            Refusal(words.has_value(), error, "word answer");
            break;
        }
    }
    // Every broken rule has already aborted, so the input is always accepted back into the corpus.
    return 0;
}
