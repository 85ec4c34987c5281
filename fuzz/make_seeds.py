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
TARGETS = {"crd0": 0, "crd1": 1, "iface": 2, "iface-lower": 3, "iface-junk": 4, "adapter": 5, "sys": 6, "asio": 7,
           "filter0": 8, "filter1": 9, "filter4": 12}
# KS property choices (fuzz_script.cpp kKsProperties) and flags (kKsFlags), specifiers, sub-formats and rates.
KS_PROPERTIES = {"cinstances": 0, "ctypes": 1, "dataflow": 2, "dataranges": 3, "intersection": 4, "interfaces": 6,
                 "communication": 7, "category": 9, "name": 10, "constrained": 11, "state": 13, "position": 15,
                 "unknown-pin": 17}
KS_FLAGS = {"get": 0, "set": 2, "support": 3, "none": 4}
SPECIFIERS = {"wave": 0, "dsound": 1, "none": 2}
RATES = {8000: 2, 32000: 3, 44100: 4, 48000: 5, 96000: 6, 192000: 7, 212000: 8, 300000: 10}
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


ASIO_FILL = {"handle": 1, "other-handle": 2, "channels": 4, "info": 8}


def asio(command, *fill, out=None, inp=None, params=b"", slot=0, method=0):
    """An Asio command: the session puts the named handles and addresses into the input (see kAsioFill...);
    the lengths default to the command's least sizes. `params` starts at the input's first byte (the handle)."""
    bits = sum(ASIO_FILL[f] for f in fill)
    script = bytes([3, slot, 208, command, method, bits]) + length(out) + length(inp)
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


def ks_property(prop, flags="get", pin=0, out=None, value=0, client_range=None, raw=b"", slot=0):
    """An IOCTL_KS_PROPERTY; client_range (specifier, channels, min bits, max bits, min rate, max rate) adds a
    one-range list after the KSP_PIN, else `raw` bytes follow it."""
    script = bytes([0xE0, slot, KS_PROPERTIES[prop], KS_FLAGS[flags], pin]) + length(out) + bytes([value])
    if client_range is not None:
        spec, channels, low_bits, high_bits, low_rate, high_rate = client_range
        return script + bytes([0, 0, SPECIFIERS[spec], channels, low_bits, high_bits, RATES[low_rate],
                               RATES[high_rate], 0])
    return script + bytes([0x80, len(raw)]) + struct.pack("<H", len(raw)) + raw


def pin_create(pin, channels, bytes_per_sample, rate, spec="wave", slot=0):
    return bytes([0xF8, slot, pin, 0, 0, SPECIFIERS[spec], channels, bytes_per_sample, RATES[rate]])


def set_state(state, slot):
    return ks_property("state", "set", out=4, value=state, slot=slot)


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
    "ks_filter_properties": open_("filter0") + ks_property("ctypes", out=4) + ks_property("dataflow", pin=2, out=4) +
    ks_property("dataranges", out=0) + ks_property("dataranges", out=184) + ks_property("category", pin=1, out=16) +
    ks_property("name", pin=1, out=0) + ks_property("intersection", out=0, client_range=("wave", 6, 8, 24, 8000, 48000)) +
    ks_property("intersection", pin=2, out=104, client_range=("wave", 2, 8, 32, 8000, 300000)) +
    ks_property("intersection", out=111, client_range=("dsound", 2, 8, 16, 44100, 48000)) +
    ks_property("constrained", out=184) + ks_property("constrained", "support", out=40) +
    ks_property("constrained", out=100) + ks_property("unknown-pin", out=4) + close(),
    "ks_pins_run": open_("filter0") + open_("filter4") + pin_create(0, 2, 2, 48000) + pin_create(2, 2, 2, 48000, slot=1) +
    pin_create(0, 8, 2, 48000, slot=1) + set_state(3, 2) + set_state(3, 3) + advance(20) +
    ks_property("position", out=16, slot=2) + ks_property("state", out=4, slot=3) + set_state(2, 2) + advance(10) +
    set_state(1, 2) + set_state(0, 3) + close(0) + advance(10) + close(0) + close(0) + close(0),
    "asio_client": open_("asio") + asio(0) + asio(2, "handle") +
    asio(3, "handle", "info", "channels", inp=96, params=bytes(16) + words(7, 10, 128, 0, 0, 14)) +
    asio(15, "handle", out=96, params=bytes(8) + words(4, 128)) + asio(23, "handle") + asio(5, "handle") +
    asio(11, "handle", out=480, params=bytes(12)) + read(56) + read(56) + read(40) + asio(17, "handle") +
    advance(10) + asio(24, "handle") + asio(13, "handle") + asio(18, "handle") +
    asio(19, "handle", "info", params=bytes(16)) + asio(4, "handle") + asio(1, "handle") + close(),
    "asio_two_clients": open_("asio", 0) + open_("asio", 1) + asio(0) + asio(0, slot=1) + asio(2, "handle") +
    asio(2, "handle", slot=1) +
    asio(3, "handle", "info", "channels", inp=48, params=bytes(16) + words(1, 10, 256, 0, 0, 2)) +
    asio(3, "handle", "info", "channels", inp=48, params=bytes(16) + words(2, 10, 256, 0, 0, 2), slot=1) +
    asio(17, "other-handle", slot=1) + asio(15, "handle", out=48, params=bytes(8) + words(2, 256)) +
    asio(28, "handle", "info", slot=1) + asio(14, "handle", out=56, method=2) + asio(29, "handle") +
    read(56) + asio(17, "handle") + advance(5) + close(1) + advance(5) + close(),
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
