#include "coinst/trace.h"

#include "os/shell/system.h"

namespace cvmkci {

void trace(std::string_view step) {
    // A trace that cannot be written loses nothing the installer needs: the steps' results travel on their own.
    cvshell::appendLog("cvmkci", "CORVELMK: " + std::string(step));
}

}  // namespace cvmkci
