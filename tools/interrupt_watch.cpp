/*
 * Installs a flag-only handler for SIGINT and SIGTERM while a watch lives, then restores the
 * previous handlers. The handler stores the signal number in a file-scope sig_atomic_t, which
 * every constructor resets and signal() reads.
 */
#include "tools/interrupt_watch.h"

namespace cvtools {
namespace {

volatile sig_atomic_t arrived = 0;

extern "C" void NoteSignal(int number) { arrived = number; }

}  // namespace

InterruptWatch::InterruptWatch() {
    arrived = 0;
    struct sigaction note {};
    note.sa_handler = NoteSignal;
    sigemptyset(&note.sa_mask);
    ::sigaction(SIGINT, &note, &previousInterrupt_);
    ::sigaction(SIGTERM, &note, &previousTerminate_);
}

InterruptWatch::~InterruptWatch() {
    ::sigaction(SIGINT, &previousInterrupt_, nullptr);
    ::sigaction(SIGTERM, &previousTerminate_, nullptr);
}

int InterruptWatch::signal() const { return arrived; }

}  // namespace cvtools
