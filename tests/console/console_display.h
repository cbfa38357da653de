// The window tests' private X server: one for the whole test program,
// started before the first test. A test skips itself with g_skip when the
// server or the toolkit could not start.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "console_driver.h"

namespace console_driver {

inline std::string g_skip;  // why the window tests cannot run here

class XServer : public ::testing::Environment {
public:
    void SetUp() override { display_.start(g_skip); }
    void TearDown() override { display_.stop(); }

private:
    PrivateDisplay display_;
};

inline const auto *g_env = ::testing::AddGlobalTestEnvironment(new XServer);

}  // namespace console_driver
