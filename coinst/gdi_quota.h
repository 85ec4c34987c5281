// The GDI handle quota every process gets (HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion\Windows",
// "GDIProcessHandleQuota"): raised to 20000 when lower, which takes a restart; the volatile subkey
// "GdiResPatched" says it was raised in this boot, its value "RestartSignaled" that the user was asked.
#pragma once

#include "coinst/install_context.h"

namespace cvmkci {

constexpr std::uint32_t kGdiQuotaNeeded = 20000;

// Sets RestartApp and SysRestart; when a restart is needed, adds DI_NEEDRESTART and DI_NEEDREBOOT to the
// request's install parameters and writes them back.
void checkGdiQuota(InstallContext& context);

bool restartAskedThisBoot();
void recordRestartAsked();

// The Yes/No question; Yes restarts the system at once (forced).
void askRestart(std::uint64_t ownerWindow);

}  // namespace cvmkci
