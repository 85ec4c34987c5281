// Stand-in for the wave filters: registers no audio subdevice, so a card offers no wave device yet.
//
// The wave filters are not built yet, so InitAudioAPIs registers no audio subdevice: a card comes up with its
// control devices and its interrupt service but offers no wave device to the audio stack. The card's
// "audio registered" flag stays clear, so the block DPC moves no samples.
#include "driver/audio/wave/audio_registration.h"

namespace corvelmk {

NTSTATUS InitAudioAPIs(CardInstance& card) {
    (void)card;
    return STATUS_SUCCESS;
}

}  // namespace corvelmk
