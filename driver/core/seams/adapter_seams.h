// Steps of the adapter entry whose real work belongs to later parts of the driver: the card and Asio request
// protocols, the Asio client lists and the registration of the audio subdevices. Each has one small routine in
// its own *_seam.cpp file that says what it does until then.
#pragma once

#include "driver/core/context/card_instance.h"
#include "driver/core/control/control_device.h"

namespace corvelmk {

// --- card protocol (card_protocol_seam.cpp) ---
// The dispatch of the card control device and of the card interface.
NTSTATUS CardProtocolDispatch(PDEVICE_OBJECT device, PIRP irp, ControlDeviceDescriptor& descriptor);

// --- Asio protocol (asio_seam.cpp) ---
// The dispatch of the Asio control device.
NTSTATUS AsioProtocolDispatch(PDEVICE_OBJECT device, PIRP irp, ControlDeviceDescriptor& descriptor);
// Takes the card's channels off the Asio channel list and the card out of the multi-card unit list.
void RemoveCardFromAsioLists(CardInstance& card);

// --- audio registration (audio_seam.cpp) ---
// Registers the card's audio subdevices (CreateNewCardInstance step 7); may set the card's state code to
// kCardOutOfMemoryAudio or kCardSubdeviceFailed.
NTSTATUS InitAudioAPIs(CardInstance& card);

}  // namespace corvelmk
