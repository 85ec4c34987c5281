// corvelmkd with the tests' fake card driver in place of the real one. CORVELMK_FAKE_LEAK=1 makes the driver
// forget an allocation at unload, so a test can see a stop that reports it.
#include "host/daemon.h"
#include "host/tests/fake_card_driver.h"

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    const char* leak = std::getenv("CORVELMK_FAKE_LEAK");
    fakecard::Driver().knobs.leakAtUnload = leak && std::strcmp(leak, "1") == 0;
    return cvhost::RunDaemon(argc, argv, fakecard::DriverEntry);
}
