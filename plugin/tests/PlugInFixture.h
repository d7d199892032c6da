// The fixture of tests that drive the plug-in as a host does: a plug-in
// made by the factory for a host, initialized (its device and stream
// known), and torn down and released at the end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CameraPlugIn.h"
#include "Factory.h"
#include "FakeDalHost.h"
#include "PlugInTestEnv.h"
#include "foundation/Clock.h"

namespace plugintest {

class PlugInFixture : public ::testing::Test {
protected:
    static constexpr DalObjectID kPlugInId = 50;

    // The process's receiver for that host, then the plug-in with options
    // (the reference variant unless they say otherwise).
    void make(const std::string& bundleIdentifier, PlugInOptions options = referenceOptions()) {
        installTestReceiver(bundleIdentifier, mClock);
        mHost = std::make_unique<FakeDalHost>(bundleIdentifier);
        mRef = makeLumivoPlugIn(mHost->table(), DAL_HARDWARE_PLUGIN_TYPE_ID, options);
        ASSERT_NE(mRef, nullptr);
        ASSERT_EQ(tableOf(mRef).InitializeWithObjectID(mRef, kPlugInId), kDalStatusNoError);
        const auto created = mHost->created();
        ASSERT_EQ(created.size(), 2u);
        mDevice = created[0].id;
        mStream = created[1].id;
    }
    void TearDown() override {
        if (!mRef) return;
        EXPECT_EQ(tableOf(mRef).Teardown(mRef), kDalStatusNoError);
        EXPECT_EQ(tableOf(mRef).Release(mRef), 0u);
    }

    static PlugInOptions referenceOptions() {
        PlugInOptions options;
        options.variant = referenceVariant();
        return options;
    }

    PrivateRuntime mRuntime;
    LogCapture mLog;
    foundation::VirtualClock mClock;
    std::unique_ptr<FakeDalHost> mHost;
    DalPlugInRef mRef = nullptr;
    DalObjectID mDevice = 0;
    DalObjectID mStream = 0;
};

}  // namespace plugintest
