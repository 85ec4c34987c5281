// Parsing of .reg text into the operations it asks for. Internal to the store.
#pragma once

#include "os/registry/registry_types.h"

#include <string>
#include <string_view>
#include <vector>

namespace cvreg::detail {

struct RegOp {
    enum class Kind { CreateKey, DeleteKey, SetValue, DeleteValue };
    Kind kind = Kind::CreateKey;
    int line = 0;
    std::string path;  // keys: the path inside the brackets
    Value value;       // values: name (and type and data for SetValue)
};

// Fills `ops` in file order. On a syntax error returns a result naming the line; `ops` is then incomplete.
ImportResult parseRegText(std::string_view text, std::vector<RegOp>& ops);

// "line N: message" (or the bare message for line 0).
ImportResult importError(Status status, int line, const std::string& message);

}  // namespace cvreg::detail
