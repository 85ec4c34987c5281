// A fresh virtual-time kernel with a registry store in a temporary folder, for tests of the I/O manager, PnP
// and PortCls. Each test must give back what it took: at the end no I/O object and no pool block may be left.
#pragma once

#include "driver/platform/io/io_manager.h"
#include "driver/platform/mm/tagged_pool.h"
#include "driver/platform/testing/virtual_kernel.h"
#include "driver/platform/wdm.h"
#include "os/registry/registry.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace cvkernel::testing {

// A counted string over UTF-16 text that lives as long as the object.
class Counted {
public:
    explicit Counted(std::u16string text) : text_(std::move(text)) {
        value_ = UNICODE_STRING{static_cast<USHORT>(text_.size() * sizeof(WCHAR)),
                                static_cast<USHORT>(text_.size() * sizeof(WCHAR)), text_.data()};
    }
    PUNICODE_STRING operator&() { return &value_; }
    UNICODE_STRING& get() { return value_; }

private:
    std::u16string text_;
    UNICODE_STRING value_;
};

// The counted string as UTF-8 (ASCII is all these tests use).
inline std::string Narrow(const UNICODE_STRING& text) {
    return std::string(text.Buffer, text.Buffer + text.Length / sizeof(WCHAR));
}

class IoTest : public ::testing::Test {
protected:
    IoTest() {
        std::string error;
        store_ = cvreg::Registry::open(folder_ / "registry.db", error);
        EXPECT_TRUE(store_) << error;
        kernel->attachRegistry(store_.get());
    }

    // After the derived fixture's members (drivers, devices) are gone.
    ~IoTest() override {
        EXPECT_EQ(kernel->io().leaks(), std::vector<std::string>{});
        EXPECT_EQ(kernel->pool().report(), "");
    }

    IoManager& io() { return kernel->io(); }
    cvreg::Registry& store() { return *store_; }

    cvtest::TempDir folder_;
    std::unique_ptr<cvreg::Registry> store_;
    VirtualKernel kernel;
};

// A driver object for tests that need one, deleted with the object.
class TestDriver {
public:
    TestDriver(IoManager& io, const char* name) : io_(io), object_(io.createDriverObject(name)) {}
    ~TestDriver() { io_.deleteDriverObject(object_); }
    PDRIVER_OBJECT get() const { return object_; }
    PDRIVER_OBJECT operator->() const { return object_; }

private:
    IoManager& io_;
    PDRIVER_OBJECT object_;
};

}  // namespace cvkernel::testing
