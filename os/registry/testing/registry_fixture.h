// A registry in a fresh database for one test.
#pragma once

#include "os/registry/registry.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>

namespace cvtest {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        registry = cvreg::Registry::open(dir / "registry.db", error);
        ASSERT_TRUE(registry) << error;
    }

    cvreg::Key create(const std::string& path, bool isVolatile = false) {
        cvreg::Key key;
        cvreg::CreateOptions options;
        options.isVolatile = isVolatile;
        EXPECT_EQ(registry->createKey(path, options, key), cvreg::Status::Ok) << path;
        return key;
    }

    cvreg::Status openStatus(const std::string& path) {
        cvreg::Key key;
        return registry->openKey(path, key);
    }

    TempDir dir;
    std::unique_ptr<cvreg::Registry> registry;
};

}  // namespace cvtest
