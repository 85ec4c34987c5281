// The machine's side of the world around its boards: input signals and output captures, by slot.
#include "host/machine.h"

namespace cvhost {
namespace {

std::string NoBoard(int slot) { return "slot " + std::to_string(slot) + " holds no board"; }

}  // namespace

WorldResult Machine::SetInput(int slot, int pair, const cvboard::InputSourceSpec& source) {
    cvboard::Board* board = BoardIn(slot);
    // An empty slot is the machine's state, not a wrong word of the request.
    if (!board) return {false, false, NoBoard(slot)};
    std::string error;
    if (!board->SetInputSource(pair, source, error)) return {false, false, error};
    std::string message =
        "slot " + std::to_string(slot) + " input pair " + std::to_string(pair) + ": " + source.ToString();
    if (const std::optional<cvboard::Board::InputFileInfo> file = board->InputFile(pair)) {
        message += " (" + std::to_string(file->frames) + " frames at " + std::to_string(file->rate) + " Hz";
        const std::uint32_t running = board->State().dma.sampleRate;
        if (running == 0) {
            message += "; played as they are at the card's rate once its clock runs";
        } else if (file->rate != running) {
            message += "; played as they are at the card's " + std::to_string(running) + " Hz";
        }
        message += ")";
    }
    return {true, false, message};
}

WorldResult Machine::SetClockInput(int slot, cvboard::ClockInput input, const cvboard::ClockSignal& signal) {
    cvboard::Board* board = BoardIn(slot);
    if (!board) return {false, false, NoBoard(slot)};
    std::string error;
    if (!board->SetClockInput(input, signal, error)) return {false, true, "slot " + std::to_string(slot) + " " + error};
    std::string message = "slot " + std::to_string(slot) + " " + cvboard::ClockInputName(input) + ": " +
                          signal.ToString();
    if (input == cvboard::ClockInput::Tdm) message += " (the TDM bus of every board of the machine)";
    return {true, false, message};
}

WorldResult Machine::StartCapture(int slot, int output, double seconds, const std::string& path) {
    cvboard::Board* board = BoardIn(slot);
    if (!board) return {false, false, NoBoard(slot)};
    // Forget the oldest finished captures to make room; running ones are never forgotten.
    for (auto it = captures_.begin(); captures_.size() >= kMaxCapturesKept && it != captures_.end();) {
        if (it->second.capture->Status().state != cvboard::CaptureStatus::State::Running) {
            it = captures_.erase(it);
        } else {
            ++it;
        }
    }
    if (captures_.size() >= kMaxCapturesKept) {
        return {false, false, std::to_string(kMaxCapturesKept) + " captures are running already"};
    }
    std::string error;
    std::shared_ptr<cvboard::OutputCapture> capture = board->StartCapture(output, path, seconds, error);
    if (!capture) return {false, false, error};
    const std::uint64_t id = nextCaptureId_++;
    captures_[id] = {slot, std::move(capture)};
    return {true, false, std::to_string(id)};
}

std::optional<cvboard::CaptureStatus> Machine::CaptureStatusOf(int slot, std::uint64_t id, std::string& error) {
    const auto it = captures_.find(id);
    if (it == captures_.end() || it->second.slot != slot) {
        error = "slot " + std::to_string(slot) + " has no capture " + std::to_string(id);
        return std::nullopt;
    }
    return it->second.capture->Status();
}

WorldResult Machine::CancelCapture(int slot, std::uint64_t id) {
    std::string error;
    const std::optional<cvboard::CaptureStatus> status = CaptureStatusOf(slot, id, error);
    if (!status) return {false, true, error};
    if (status->state != cvboard::CaptureStatus::State::Running) {
        return {false, false, "capture " + std::to_string(id) + " has ended already"};
    }
    captures_.at(id).capture->Abandon("cancelled");
    return {true, false, "capture " + std::to_string(id) + " cancelled"};
}

}  // namespace cvhost
