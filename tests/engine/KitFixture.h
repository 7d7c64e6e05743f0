// Test fixture: a started kit for one test, with a check that the test left
// no kit object behind before the kit is ended.
#pragma once

#include "Kit.h"
#include "LiInitialise.h"

#include <gtest/gtest.h>

class KitStarted : public ::testing::Test {
protected:
    void SetUp() override {
        ZemoKit::kitFailModuleStart("");
        ZemoGph::setStartupNotifier([](std::string_view, std::string_view) {});
        ASSERT_EQ(ZemoGph::LiInitialiseOptioned(ZemoGph::DiagnosticHandler, 1), 0u);
    }
    void TearDown() override {
        if (checkLeaks_) {
            for (unsigned k = 1; k < static_cast<unsigned>(ZemoKit::KitKind::Count); ++k)
                EXPECT_EQ(ZemoKit::kitLiveObjects(static_cast<ZemoKit::KitKind>(k)), 0u) << "object kind " << k;
        }
        ZemoGph::LiTerminate();
        ZemoGph::setStartupNotifier(nullptr);
        EXPECT_EQ(ZemoKit::kitLiveObjectsTotal(), 0u);
    }
    bool checkLeaks_ = true;
};
