// corvelmkd_audio_sim: the machine daemon with the tests' fake card driver and the simulated wave backend
// (SimulatedCardDevices, in the machine's real time) in place of wave filters; for the tests of the audio
// stack's clients as real processes. CORVELMK_SIM_PLAYED=DIR keeps what its playback pins play in DIR;
// CORVELMK_SIM_PIN=FRAMES/PERIOD gives every pin a buffer of its own length, as the driver's pins have.
#include "host/audio/tests/simulated_wave_backend.h"
#include "host/daemon.h"
#include "host/machine.h"
#include "host/tests/fake_card_driver.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* played = std::getenv("CORVELMK_SIM_PLAYED");
    unsigned pinFrames = 0, pinPeriod = 0;
    if (const char* pin = std::getenv("CORVELMK_SIM_PIN");
        pin != nullptr && (std::sscanf(pin, "%u/%u", &pinFrames, &pinPeriod) != 2 || pinPeriod == 0 ||
                           pinFrames < 2 * pinPeriod)) {
        std::fprintf(stderr, "corvelmkd_audio_sim: CORVELMK_SIM_PIN=%s is not FRAMES/PERIOD\n", pin);
        return 2;
    }
    return cvhost::RunDaemon(argc, argv, fakecard::DriverEntry, nullptr, [=](cvhost::Machine& machine) {
        auto backend = std::make_shared<cvaudio::SimulatedWaveBackend>(
            machine.Kernel().clock(), cvaudio::SimulatedCardDevices(), played != nullptr ? played : "");
        if (pinFrames != 0) backend->FixBuffer(pinFrames, pinPeriod);
        return backend;
    });
}
