// Shared set-up of the variable-access tests: a namespace and root of the
// test's own, definition files written into the root, the library started
// with one of them in this process, and programs (nxreg) run as separate
// processes with their output captured (Procs.h).
#pragma once

#include "Defcn.h"
#include "Procs.h"
#include "TestEnv.h"
#include "Vars.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifndef NX_VARS_DATA
#define NX_VARS_DATA "tests/data/vars"
#endif

namespace varstest {

inline std::string fixture(const char* name) { return std::string(NX_VARS_DATA) + "/" + name; }

// Runs nxreg with the arguments as its own process, waits up to timeoutMs
// and returns its exit code and output.
inline nxtest::ToolRun runNxreg(const std::string& root, const std::vector<std::string>& args, u32 timeoutMs = 60000) {
    static int serial = 0;
    return nxtest::runTool(nxtest::binDir() + "/nxreg", args, root + "/run" + std::to_string(++serial),
                           timeoutMs);
}

// The last non-empty line of a text.
inline std::string lastLine(const std::string& text) {
    std::string line, last;
    std::istringstream in(text);
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    return last;
}

// A namespace of its own; definitions are written into its root.
class VarsTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("vars");
        gDefcn.printRangeCounts = false;
    }
    void TearDown() override {
        if (attached_) {
            exit_board();
            NxProcessDetach();
            attached_ = false;
        }
        varsSetBoardOps(nullptr);
        varsSetIoTableOps(nullptr);
        EXPECT_TRUE(nxtest::shmFilesOf(env_->ns()).empty()) << "namespace left behind";
        env_.reset();
    }
    std::string writeDef(const std::string& name, const std::string& text) {
        const std::string path = env_->root() + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    void attach() {
        ASSERT_TRUE(NxProcessAttach());
        attached_ = true;
    }
    // Attaches and starts the library locally with a definition file.
    u32 start(const std::string& file) {
        if (!attached_) {
            EXPECT_TRUE(NxProcessAttach());
            attached_ = true;
        }
        return init_board(file.c_str(), 0);
    }
    s_reg reg(const char* name) {
        s_reg r;
        ClearReg(&r);
        EXPECT_EQ(0u, get_reg_by_name(name, &r)) << name;
        return r;
    }

    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    bool attached_ = false;
};

}  // namespace varstest
