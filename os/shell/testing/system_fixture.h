// A fresh prefix attached as the test process's system, on a virtual clock; detached again afterwards.
#pragma once

#include "os/clock/virtual_clock.h"
#include "os/registry/testing/temp_dir.h"
#include "os/shell/system.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace cvtest {

inline std::string ReadFileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(cvshell::attachSystem(dir.path() / "prefix", error)) << error;
        cvshell::setClock(&clock);
    }
    void TearDown() override {
        cvshell::setSleepHook(nullptr);
        cvshell::setClock(nullptr);
        cvshell::detachSystem();
    }

    cvprefix::Prefix& prefix() { return *cvshell::systemPrefix(); }
    cvreg::Registry& registry() { return prefix().registry(); }

    // Writes a file of the Windows tree ("drive_c/..." below the prefix); `mode` 0400 makes it read-only.
    std::filesystem::path writeFile(const std::filesystem::path& relative, const std::string& text,
                                    std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                                  std::filesystem::perms::owner_write) {
        const std::filesystem::path file = prefix().root() / "drive_c" / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
        std::filesystem::permissions(file, mode);
        return file;
    }

    TempDir dir;
    cvclock::VirtualClock clock;
};

}  // namespace cvtest
