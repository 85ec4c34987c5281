// corvelmkd_audio_sim: the machine daemon with the tests' fake card driver and the simulated wave backend
// (SimulatedCardDevices, in the machine's real time) in place of wave filters; for the tests of the audio
// stack's clients as real processes. CORVELMK_SIM_PLAYED=DIR keeps what its playback pins play in DIR.
#include "host/audio/tests/simulated_wave_backend.h"
#include "host/daemon.h"
#include "host/machine.h"
#include "host/tests/fake_card_driver.h"

#include <cstdlib>

int main(int argc, char** argv) {
    const char* played = std::getenv("CORVELMK_SIM_PLAYED");
    return cvhost::RunDaemon(argc, argv, fakecard::DriverEntry, nullptr, [played](cvhost::Machine& machine) {
        return std::make_shared<cvaudio::SimulatedWaveBackend>(machine.Kernel().clock(), cvaudio::SimulatedCardDevices(),
                                                               played != nullptr ? played : "");
    });
}
