// Closing the running control panel before its device goes away, and starting it after an installation.
#pragma once

namespace cvmkci {

// Posts WM_CLOSE to every top-level window whose trimmed title starts with "Corvel MK" (any case), then looks
// up to ten times a second apart; true when none is left after the last look.
bool closeControlPanel();

// Runs "corvelmkm.exe" from the Windows folder's SysWOW64 subfolder; the result is only traced.
void startControlPanel();

}  // namespace cvmkci
