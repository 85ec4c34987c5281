// The co-installer's trace: every step as one line "CORVELMK: <step>", routed to "<prefix>/log/cvmkci.log".
#pragma once

#include <string>
#include <string_view>

namespace cvmkci {

void trace(std::string_view step);

}  // namespace cvmkci
