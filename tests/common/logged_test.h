// A test whose syserr lines are captured from SetUp to TearDown: whole
// texts, or only the messages of the diagnostics.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"

namespace vt {

template <LogCapture::Keep keep = LogCapture::whole_texts> struct LoggedTest : ::testing::Test {
    LogCapture log{keep};
    std::vector<std::string> &lines = log.lines;

    void SetUp() override { ASSERT_EQ(log.start(), 0); }
    void TearDown() override { log.stop(); }
};

}  // namespace vt
