// Stands in for the product's setup program, which is not part of this system: it lays down in the prefix what
// that program installs for a board, so the device installer, the co-installer and its removal have everything
// real to work on. Does not: choose languages (the message texts are German), install the low-latency or
// user-mode driver libraries themselves (only their registrations and file names), or uninstall anything.
#pragma once

#include <string>
#include <vector>

namespace cvsetup {

struct BoardId {
    std::string device = "4444";  // 4444 or 4448
    std::string revision = "09";  // two hexadecimal digits
    int slot = 0;                 // the machine's slot, 0-7
};

// "PCI\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09\4&1382&0&00": the board's device instance id.
std::string instanceIdFor(const BoardId& board);

// Files, registry keys and values, ini entries; what already exists is kept (a second board adds its own
// device keys). False and `error` naming what could not be written.
bool layDown(const BoardId& board, std::string& error);

// The files it lays down, as Windows paths.
std::vector<std::string> productFiles();

}  // namespace cvsetup
