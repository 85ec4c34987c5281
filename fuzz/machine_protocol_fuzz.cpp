// Random text as a request line to the machine and as the machine's statistics answer, the two texts its control
// socket carries between processes. Beyond "no crash": whatever is taken reads back from its own canonical form
// as the same thing, and a refusal always says why.
#include "host/control_protocol.h"
#include "host/machine_stats.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "machine_protocol_fuzz: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const cvhost::ParsedRequest parsed = cvhost::ParseRequest(text);
    if (parsed.request) {
        const std::string line = cvhost::FormatRequest(*parsed.request);
        if (line.empty() || line.back() != '\n') Fail("a request formats without its line end");
        const cvhost::ParsedRequest again = cvhost::ParseRequest(std::string_view(line).substr(0, line.size() - 1));
        if (!again.request) Fail("the canonical line \"" + line + "\" is refused: " + again.error);
        if (!(*again.request == *parsed.request)) Fail("\"" + line + "\" reads as another request");
    } else if (parsed.error.empty()) {
        Fail("a refused request without a reason");
    }

    std::string error;
    const std::optional<cvhost::MachineStats> stats = cvhost::ParseStats(text, error);
    if (stats) {
        const std::string canonical = cvhost::FormatStats(*stats);
        std::string againError;
        const std::optional<cvhost::MachineStats> again = cvhost::ParseStats(canonical, againError);
        if (!again) Fail("canonical statistics are refused: " + againError);
        if (!(*again == *stats)) Fail("canonical statistics read as others");
    } else if (error.empty()) {
        Fail("refused statistics without a reason");
    }
    return 0;
}
