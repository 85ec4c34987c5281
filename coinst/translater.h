// TTranslater: the message texts the product's setup program wrote in the user's language, read from
// HKLM "software\tavrin\translater". A missing key, value, or a value that is not a string, is an empty text.
#pragma once

#include <string>
#include <string_view>

namespace cvmkci {

class TTranslater {
public:
    static std::string text(std::string_view name);
};

}  // namespace cvmkci
