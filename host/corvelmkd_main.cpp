// corvelmkd: the machine of one prefix, hosting the corvelmk driver (see daemon.h), with streams through its
// cards' channel pairs.
#include "driver/core/entry/driver_entry.h"
#include "host/daemon.h"
#include "host/streams/machine_streams.h"

int main(int argc, char** argv) {
    cvstream::MachineStreams streams;
    return cvhost::RunDaemon(argc, argv, DriverEntry, &streams);
}
