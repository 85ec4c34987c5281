/*
 * Builds the UTF-16 registry value names of channel-pair settings and mixer parameters out of
 * ASCII pieces and decimal numbers. Each builder starts a NameWriter over the caller's ValueName,
 * appends its pieces and calls Finish. If any character did not fit, Finish empties the name and
 * returns FALSE. A mixer name is the table name found by module and parameter, then "#" and the
 * sub-index only when that parameter has more than one sub-index, then "_" and the channel.
 */
#include "driver/core/settings/value_names.h"

#include "shared/mixer_param.h"

namespace corvelmk {
namespace {

// Appends ASCII text; keeps the name terminated and reports whether everything fit.
class NameWriter {
public:
    explicit NameWriter(ValueName& name) : name_(name) { name_.text[0] = 0; }

    NameWriter& Text(const char* text, ULONG length) {
        for (ULONG i = 0; i < length && text[i] != 0; ++i) Char(text[i]);
        return *this;
    }
    // A length of ~0u means only the terminator stops the copy.
    NameWriter& Text(const char* text) { return Text(text, ~0u); }
    NameWriter& Number(ULONG value) {
        // Ten digits hold any 32-bit value. Digits are made lowest first and sent out in reverse,
        // and the do-while gives "0" for zero.
        char digits[10];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) Char(digits[--count]);
        return *this;
    }
    BOOLEAN Finish() {
        // After an overflow the whole name is emptied rather than left cut short.
        if (overflow_) length_ = 0;
        name_.text[length_] = 0;
        return overflow_ ? FALSE : TRUE;
    }

private:
    void Char(char c) {
        // One slot stays free for the terminator, so at most kValueNameChars - 1 characters are
        // kept.
        if (length_ + 1 >= kValueNameChars) {
            overflow_ = true;
            return;
        }
        name_.text[length_++] = static_cast<WCHAR>(static_cast<UCHAR>(c));
        name_.text[length_] = 0;
    }

    ValueName& name_;
    int length_ = 0;
    bool overflow_ = false;
};

}  // namespace

BOOLEAN AsciiValueName(const char* text, ULONG length, ValueName& name) {
    NameWriter writer(name);
    writer.Text(text, length);
    return writer.Finish();
}

BOOLEAN PairValueName(const ChannelPair& pair, const char* item, ValueName& name) {
    NameWriter writer(name);
    writer.Text(pair.name, kPairNameChars).Text(pair.direction == kPairRecord ? "_Inp_" : "_Out_").Text(item);
    return writer.Finish();
}

BOOLEAN MixerValueName(LONG module, LONG channel, LONG parameter, LONG subIndex, ValueName& name) {
    NameWriter writer(name);
    const cvwire::MixerAddress address{module, channel, parameter, subIndex};
    if (!cvwire::IsValidMixerAddress(address)) {
        writer.Finish();
        return FALSE;
    }
    const cvwire::MixerParamInfo& info = *cvwire::FindMixerParam(module, parameter);
    writer.Text(info.name.data(), static_cast<ULONG>(info.name.size()));
    if (info.subIndexes > 1) writer.Text("#").Number(static_cast<ULONG>(subIndex));
    writer.Text("_").Number(static_cast<ULONG>(channel));
    return writer.Finish();
}

}  // namespace corvelmk
