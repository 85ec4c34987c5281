// The co-installer's two error classes: ESetup ends an installer request with a Windows error code (and a box
// unless the installation is quiet); ERemoveError ends the registry part of the removal and is only traced.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace cvmkci {

class ESetup : public std::runtime_error {
public:
    // Code 0 takes the thread's last error; when that is 0 too, ERROR_GEN_FAILURE, so a failure never reads as
    // success.
    ESetup(const std::string& message, std::uint32_t code);
    std::uint32_t code() const { return code_; }

private:
    std::uint32_t code_;
};

class ERemoveError : public std::runtime_error {
public:
    // `subject` is the key, value or file the detail names (codes 1, 2, 3, 7, 8).
    ERemoveError(int code, const std::string& subject = {});
    int code() const { return code_; }

    static std::string messageFor(int code, const std::string& subject);

private:
    int code_;
};

}  // namespace cvmkci
