// The errors the own controls raise; the window that set the property shows them to the user.
#pragma once

#include <stdexcept>
#include <string>

namespace cvpanel {

// A value outside the range a control accepts.
class ERangeError : public std::out_of_range {
public:
    explicit ERangeError(const std::string& message) : std::out_of_range(message) {}
};

// An operation the control does not support with the given argument.
class EInvalidOperation : public std::logic_error {
public:
    explicit EInvalidOperation(const std::string& message) : std::logic_error(message) {}
};

}  // namespace cvpanel
