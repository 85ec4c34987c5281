#!/usr/bin/env python3
"""Writes the seed blocks of config_block_fuzz into fuzz/config_block_seeds/.

The blocks are built from the field and reserved-run table of shared/config_block.h, so they follow the format
as it stands: the default block, the block as the control panel writes it (set flags as -1), a block with every
clock setting at an edge, and a short block that must be refused."""
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(HERE, "..", "shared", "config_block.h")
SIZE = 920

text = open(HEADER).read()
fields = {}
for name, offset, kind, default in re.findall(
        r'"(\w+)", (0x[0-9A-Fa-f]+), (k\w+), k\w+, (\d+)\}', text):
    fields[name] = (int(offset, 16), kind, int(default))
runs = re.findall(r'\{(0x[0-9A-Fa-f]+), (\d+), (\d+)\}', text.split("kConfigReservedRuns")[1].split("}};")[0])


def block(**values):
    words = [0] * (SIZE // 4)
    for offset, count, default in runs:
        for i in range(int(count)):
            words[int(offset, 16) // 4 + i] = int(default)
    for name, (offset, kind, default) in fields.items():
        words[offset // 4] = values.get(name, default)
    return struct.pack("<%dI" % len(words), *[w & 0xFFFFFFFF for w in words])


def panel_flags():
    return {name: 0xFFFFFFFF for name, (_, kind, default) in fields.items() if kind == "kBool" and default}


seeds = {
    "defaults": block(),
    "panel-flags": block(**panel_flags()),
    "clock-edges": block(ClockMode=1, RestrictedRateMin=212000, RestrictedRateMax=9600, DefaultRate=0,
                         KeepLastRate=0, PrefCsrc=4, ClockSwitchMode=2, WcMode=6, SyncBusMaster=1, SyncBusClock=3),
    "clock-mode-out-of-range": block(ClockMode=9, RestrictedRateMin=0, RestrictedRateMax=0xFFFFFFFF, PrefCsrc=200),
    "dma-blocks": block(DmaNumBlocks=4, StartStopMode=1),
    # Once taken, then saved, and the card could not start again (no DMA block, no interrupts).
    "dma-no-block": block(DmaNumBlocks=0x200),
    # A SyncBus master's clock rewrote its SyncBusClock in the block it saved but not in the one it read back.
    "syncbus-master": block(SyncBusMaster=1, SyncBusClock=1536000, cnd0_PrefCsrc=2, cnd0_ClockSwitchMode=0),
    "short": block()[:SIZE - 4],
}
out = os.path.join(HERE, "config_block_seeds")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
