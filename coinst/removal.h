// Removal of the product from the system, after the control panel closed: the registry first, then the files.
#pragma once

#include <string>
#include <vector>

namespace cvmkci {

// The registry cleanup (and the legacy driver lines of "system.ini" and "control.ini"). An ERemoveError ends it
// at that point and is traced; any other error propagates (the files then stay).
void cleanRegistry();

// Deletes the product's files from the four folders; returns the files that could not be deleted (traced).
std::vector<std::string> removeFiles();

// Both, as DIF_REMOVE runs them.
void removeProduct();

}  // namespace cvmkci
