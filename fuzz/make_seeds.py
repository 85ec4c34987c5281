#!/usr/bin/env python3
"""Writes the seed scripts of request_router_fuzz into fuzz/seeds/ (see fuzz_script.h for the layout).

Each seed is one realistic conversation with the driver, so the fuzzer starts from requests that pass the length
checks and reach the handlers. Run it again after changing the script layout."""
import os
import struct

CODES = ["version", "configurable", "config-read", "config-write", "restart", "dma-alloc", "dma-free", "dma-read",
         "dma-write", "window-map", "window-unmap", "param-get", "param-set", "cmd-read", "cmd-write",
         "meter-unsupported", "meter-release", "meter-read", "meter-attach", "cmd-read-unlocked",
         "cmd-write-unlocked"]
COMMANDS = [1, 2, 8, 11, 12, 13, 14, 15, 16, 17, 18, 19, 23, 25, 26, 32, 68, 69, 100]
TARGETS = {"crd0": 0, "crd1": 1, "iface": 2, "iface-lower": 3, "iface-junk": 4, "adapter": 5, "sys": 6, "asio": 7}
COMMAND_CODES = {"cmd-read", "cmd-write", "cmd-read-unlocked", "cmd-write-unlocked"}


def length(n):
    """A length choice: the request table's own length, or exactly n."""
    return b"\x00" if n is None else bytes([0xE0]) + struct.pack("<H", n)


def open_(target, card=0):
    return bytes([0, TARGETS[target], card])


def close(slot=0):
    return bytes([2, slot])


def control(code, out=None, inp=None, command=None, params=b"", slot=0):
    script = bytes([3, slot, CODES.index(code)]) + length(out) + length(inp)
    if code in COMMAND_CODES:
        script += bytes([COMMANDS.index(command)])
    return script + struct.pack("<H", len(params)) + params


def words(*values):
    return b"".join(struct.pack("<i", v) for v in values)


def meter_echo(code, edits=(), slot=0):
    """Sends the last meter block a card answered back, with (offset, xor) edits; code: attach, read or release."""
    script = bytes([11, slot, ["attach", "read", "release"].index(code), len(edits)])
    return script + b"".join(struct.pack("<HB", offset, bits) for offset, bits in edits)


def advance(ms):
    return bytes([14, ms])


def read(out, slot=0):
    return bytes([12, slot]) + length(out)


def write(data, slot=0):
    return bytes([13, slot]) + length(len(data)) + struct.pack("<H", len(data)) + data


SEEDS = {
    "direct_requests": open_("crd0") + control("version") + control("configurable") + control("config-read") +
    control("restart") + control("config-read", out=1000) + control("version", out=4) + close(),
    "config_write_back": open_("iface", 1) + control("config-read") + control("config-write", inp=920) + close(),
    "read_commands": open_("iface") + b"".join(
        control("cmd-read", out=12608, inp=16, command=c, params=words(1, 0, 4)) for c in (2, 8, 13, 17, 19, 32)) +
    control("cmd-read", out=276, inp=16, command=14, params=words(0, 0x80, 16)) +
    control("cmd-read-unlocked", out=20, inp=16, command=15, params=words(1, 0x84, 0)) +
    control("cmd-read", out=20, inp=16, command=15, params=words(0, 0xA8, 0)) + close(),
    "write_commands": open_("crd1") + b"".join(
        control("cmd-write", out=48, inp=44, command=c, params=words(1, 0, 0) + bytes(28)) for c in (11, 12)) +
    control("cmd-write", out=8, inp=16, command=13, params=words(0x40, 0, 0)) +
    control("cmd-write-unlocked", out=8, inp=272, command=14, params=words(0, 0x100, 2, 7, 9) + bytes(248)) +
    control("cmd-write", out=8, inp=16, command=15, params=words(0, 0xA8, 3)) +
    control("cmd-write", out=8, inp=8, command=17, params=words(2)) +
    control("cmd-write", out=16, inp=12, command=68, params=words(5, 0)) +
    control("cmd-write", out=8, inp=12, command=69, params=words(5, 1)) +
    control("cmd-write", out=8, inp=12, command=69, params=words(5, 0)) +
    control("cmd-write", out=8, inp=4, command=100) + control("cmd-write", out=8, inp=4, command=1) + close(),
    "mixer_and_meters": open_("crd0") + control("param-get", params=words(0, 0, 0, 1, 0)) +
    control("param-set", params=words(0, 0, 0, 1, 0, 0x4000)) +
    control("param-set", params=words(0, 2, 1, 0, 0, 0x8000)) +
    control("meter-attach", params=b"".join(words(0, 0, 0, 0, 0, 0, 0, 1) + bytes(16) for _ in range(36))[:1736]) +
    advance(50) + control("meter-read") + control("meter-unsupported") + control("meter-release") + close(),
    "meter_references": open_("crd0") + open_("crd1") +
    control("meter-attach", params=b"".join(words(0, 0, 0, 0, 0, 0, 0, 1) + bytes(16) for _ in range(36))[:1736]) +
    advance(20) + meter_echo("read") + meter_echo("attach") + meter_echo("read", slot=1) +
    meter_echo("release", edits=[(8 + 32, 1), (8 + 48 + 40, 0x10)]) + meter_echo("attach", slot=1) +
    meter_echo("release") + meter_echo("release", slot=1) + close(1) + close(0),
    "other_devices": open_("sys") + open_("asio") + open_("adapter") + open_("iface-junk") + open_("iface-lower", 1) +
    control("version", slot=1) + read(64, slot=1) + write(b"abcd", slot=2) + control("version", slot=2) +
    control("version", slot=3) + read(16, slot=4) + close(0) + close(0) + close(0) + close(0) + close(0),
    "two_files_interleaved": open_("crd0") + open_("iface") + control("cmd-read", out=920, inp=4, command=8) +
    control("restart", slot=1) + advance(20) + control("cmd-write", out=48, inp=44, command=12,
                                                         params=words(0, 1, 0) + bytes(28), slot=1) + close(1),
}

if __name__ == "__main__":
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")
    os.makedirs(folder, exist_ok=True)
    for name, script in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(script)
