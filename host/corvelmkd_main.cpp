// corvelmkd: the machine of one prefix, hosting the corvelmk driver (see daemon.h), with streams through its
// cards' channel pairs and the audio stack over the driver's wave filters.
#include "driver/core/entry/driver_entry.h"
#include "host/audio/ks_wave_backend.h"
#include "host/daemon.h"
#include "host/streams/machine_streams.h"

int main(int argc, char** argv) {
    cvstream::MachineStreams streams;
    return cvhost::RunDaemon(argc, argv, DriverEntry, &streams, [](cvhost::Machine&) {
        return std::make_shared<cvaudio::KsWaveBackend>();
    });
}
