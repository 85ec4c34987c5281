// Interrupt request levels. The emulated processor runs each thread at a level: PASSIVE_LEVEL for ordinary
// code, DISPATCH_LEVEL for DPCs and spin-lock holders (no waiting, no thread switch), device levels above for
// interrupt routines. Lowering a level below DISPATCH_LEVEL lets queued DPCs run; lowering below a device level
// lets a pending interrupt of that level run.
#pragma once

#include "driver/platform/base/types.h"

using KIRQL = UCHAR;
using PKIRQL = KIRQL*;

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL LOW_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
// Device levels (DIRQL) lie between DISPATCH_LEVEL and PROFILE_LEVEL.
constexpr KIRQL PROFILE_LEVEL = 27;
constexpr KIRQL CLOCK_LEVEL = 28;
constexpr KIRQL IPI_LEVEL = 29;
constexpr KIRQL POWER_LEVEL = 30;
constexpr KIRQL HIGH_LEVEL = 31;

KIRQL KeGetCurrentIrql();
// Raising to a lower level is a broken rule.
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
KIRQL KeRaiseIrqlToDpcLevel();
// Lowering to a higher level is a broken rule.
void KeLowerIrql(KIRQL newIrql);
