// The co-installer's trace: every step as one line "CORVELMK: <step>", routed to "<prefix>/log/cvmkci.log".
#pragma once

#include <string>
#include <string_view>

namespace cvmkci {

void trace(std::string_view step);

// `text` with every "%s" replaced by `argument` and "%%" by "%"; any other '%' stays as it is. The texts come
// from the registry, so they are never used as a format string.
std::string formatText(std::string_view text, std::string_view argument);

}  // namespace cvmkci
