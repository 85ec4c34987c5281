/*
 * Each request sends the kept block through the card link. The kept block is replaced only by a
 * complete meter block whose result word is 1, so a failed request leaves the last good answer in
 * place for the next one.
 */
#include "tools/meter_session.h"

#include "shared/ioctl_codes.h"

#include <vector>

namespace cvtools {

bool MeterSession::Subscribe(std::span<const std::size_t> records) {
    // The request words are set on a copy, so a failed subscribe leaves no request flags in the
    // kept block.
    cvwire::MeterBlock asked = block_;
    for (const std::size_t record : records) asked.setWord(record, cvwire::kMeterRequest, 1);
    return Send(cvwire::kIoctlMeterAttach, asked, "meter subscribe");
}

bool MeterSession::Read() { return Send(cvwire::kIoctlMeterRead, block_, "meter read"); }

bool MeterSession::Release() { return Send(cvwire::kIoctlMeterRelease, block_, "meter release"); }

bool MeterSession::Send(std::uint32_t code, const cvwire::MeterBlock& block, const std::string& what) {
    const std::span<const std::uint8_t> bytes = block.bytes();
    // The code is out-direct: the buffer goes as it stands and comes back whole.
    std::vector<std::uint8_t> answer(bytes.begin(), bytes.end());
    if (!link_.Control(code, bytes, answer, what)) return false;
    const std::optional<cvwire::MeterBlock> answered = cvwire::MeterBlock::FromBytes(answer);
    if (!answered) {
        context_.fail(what + ": the driver answered " + std::to_string(answer.size()) + " bytes, not a meter block");
        return false;
    }
    // A block of the right size is not enough: any result other than 1 fails and keeps the old
    // block.
    if (answered->result() != 1) {
        context_.fail(what + ": the driver answered result " + std::to_string(answered->result()));
        return false;
    }
    block_ = *answered;
    return true;
}

}  // namespace cvtools
