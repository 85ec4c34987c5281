/*
 * Reads a named text from HKLM's translater key; a key that does not open, or an absent value,
 * gives an empty string.
 */
#include "coinst/translater.h"

#include "coinst/registry_access.h"

namespace cvmkci {

std::string TTranslater::text(std::string_view name) {
    cvreg::Key key;
    if (openKey(Root::LocalMachine, "software\\tavrin\\translater", false, key) != Opened::Ok) {
        return {};
    }
    return readString(key, name).value_or(std::string());
}

}  // namespace cvmkci
