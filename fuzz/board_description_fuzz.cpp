// Random text as a board description (machine start --boards, machine plug). Beyond "no crash": an accepted
// description reads back from its canonical text as the same board, the canonical text is stable, and a list is
// taken whole or not at all.
#include "board/board_description.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "board_description_fuzz: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const cvboard::ParsedDescription parsed = cvboard::BoardDescription::Parse(text);
    if (parsed.description) {
        const std::string canonical = parsed.description->ToString();
        const cvboard::ParsedDescription again = cvboard::BoardDescription::Parse(canonical);
        if (!again.description) Fail("the canonical text \"" + canonical + "\" is refused: " + again.error);
        if (!(*again.description == *parsed.description)) Fail("\"" + canonical + "\" reads as another board");
        if (again.description->ToString() != canonical) Fail("the canonical text of \"" + canonical + "\" moves");
    } else if (parsed.error.empty()) {
        Fail("a refused description without a reason");
    }
    std::vector<cvboard::BoardDescription> boards;
    std::string error;
    const bool listed = cvboard::ParseBoardList(text, boards, error);
    if (!listed) {
        if (!boards.empty()) Fail("a refused list added boards");
        if (error.empty()) Fail("a refused list without a reason");
        return 0;
    }
    for (const cvboard::BoardDescription& board : boards) {
        const cvboard::ParsedDescription one = cvboard::BoardDescription::Parse(board.ToString());
        if (!one.description || !(*one.description == board)) Fail("a listed board does not read back");
    }
    return 0;
}
