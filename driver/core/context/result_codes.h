// The card's own small result codes (1 = good). They travel in the start-up report as InitMinor and are kept in
// the card context as its state code.
#pragma once

namespace corvelmk {

enum CardResult : int {
    kCardGood = 1,
    kCardNotSupported = -9,
    kCardBadArgument = -10,
    kCardNoContext = -8,
    kCardInterruptConnectFailed = -25,   // interrupt connection or timer-list insertion failed
    kCardTooFewInterrupts = -26,         // fewer than two interrupts within 500 ms after DMA start
    kCardOutOfMemoryAudio = -32,         // out of memory while registering the audio subdevices
    kCardStatusBitsSet = -35,            // status bits 0-3 not clear at start
    kCardDmaDidNotStart = -37,           // status bit 4 or the start interrupt never came
    kCardInvalidFirmware = -38,          // reduced state: only the control devices work
    kCardSubdeviceFailed = -39,          // registering an audio subdevice failed
};

}  // namespace corvelmk
