#pragma once

// A test suite on a private X server of its own, started once for the suite and seen
// by its tests as DISPLAY; the tests skip where no X server can start. `Suite` is the
// deriving fixture, so each suite keeps its own server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "x_display.hpp"

namespace oru::testing {

template <class Suite, int Width, int Height>
class XDisplaySuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (auto display = XDisplay::start(Width, Height)) display_ = new XDisplay(std::move(*display));
    }
    static void TearDownTestSuite() {
        unsetenv("DISPLAY");
        delete display_;
        display_ = nullptr;
    }
    void SetUp() override {
        if (display_ == nullptr) GTEST_SKIP() << "no X server";
        setenv("DISPLAY", display_->name().c_str(), 1);
    }
    static inline XDisplay* display_ = nullptr;
};

}  // namespace oru::testing
