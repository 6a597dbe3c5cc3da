#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ops/DiagLog.h"
#include "platform/Bytes.h"
#include "platform/ProcessArgs.h"
#include "platform/Settings.h"
#include "support/DiagCapture.h"

namespace velmora::testing {

inline std::string textOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

/// Every protocol test runs against a fresh in-memory settings store, plain process arguments
/// and a diagnostic log in a private temporary folder.
class ProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store = std::make_shared<MemorySettingsStore>();
        Settings::setShared(store);
    }

    void storePIN(const std::string& pin) { store->set("velmora.classroom.pin", pin); }

    /// Everything logged so far.
    std::string logText() const { return diagnostics.text(); }

    std::shared_ptr<MemorySettingsStore> store;
    ScopedProcessArgs arguments{{"velmora-teacher"}};
    DiagCapture diagnostics{"protocol"};
};

}  // namespace velmora::testing
