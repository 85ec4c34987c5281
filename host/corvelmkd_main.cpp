// corvelmkd: the machine of one prefix, hosting the corvelmk driver (see daemon.h).
#include "driver/core/driver_entry.h"
#include "host/daemon.h"

int main(int argc, char** argv) { return cvhost::RunDaemon(argc, argv, DriverEntry); }
