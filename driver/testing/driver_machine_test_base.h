// A machine with the real driver loaded on a virtual kernel and a registry in a fresh folder: the fixture of the
// tests that plug boards as a user of `corvelmk machine` would.
#pragma once

#include "driver/core/entry/driver_entry.h"
#include "host/machine.h"
#include "os/registry/registry.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace corvelmk::testing {

class DriverMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        registry_ = cvreg::Registry::open(dir_ / "registry.db", error);
        ASSERT_TRUE(registry_) << error;
        cvhost::MachineOptions options;
        options.virtualTime = true;
        options.registry = registry_.get();
        options.driverEntry = DriverEntry;
        options.kernel = kernelOptions_;
        machine_ = std::make_unique<cvhost::Machine>(options);
        ASSERT_EQ(machine_->Load(), STATUS_SUCCESS);
    }

    // A REG_DWORD setting of card `card` (its card key), as a user's earlier session would have left it.
    void SetCardSetting(int card, const std::string& name, std::uint32_t value) {
        cvreg::Key key;
        const std::string path =
            "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\corvelmk\\parameters\\card" + std::to_string(card);
        ASSERT_EQ(registry_->createKey(path, cvreg::CreateOptions{}, key), cvreg::Status::Ok) << path;
        ASSERT_EQ(registry_->setDword(key, name, value), cvreg::Status::Ok) << name;
    }

    // What the machine's kernel reports (the OS version the driver sees); a fixture sets it before SetUp.
    cvkernel::KernelOptions kernelOptions_;
    cvtest::TempDir dir_;
    std::unique_ptr<cvreg::Registry> registry_;
    std::unique_ptr<cvhost::Machine> machine_;
};

}  // namespace corvelmk::testing
