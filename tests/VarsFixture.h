// Shared set-up of the variable-access tests: a namespace and root of the
// test's own, definition files written into the root, the library started
// with one of them in this process, and programs (nxreg) run as separate
// processes with their output captured.
#pragma once

#include "Defcn.h"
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

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string fixture(const char* name) { return std::string(NX_VARS_DATA) + "/" + name; }

// Quotes a word for /bin/sh.
inline std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

struct RunResult {
    int code = -1;
    std::string out, err;
};

// Runs nxreg with the arguments as its own process (through /bin/sh for the
// redirections), waits up to timeoutMs and returns its exit code and output.
inline RunResult runNxreg(const std::string& root, const std::vector<std::string>& args, u32 timeoutMs = 60000) {
    static int serial = 0;
    const std::string base = root + "/run" + std::to_string(++serial);
    std::string cmd = quoted(nxtest::binDir() + "/nxreg");
    for (const auto& a : args) cmd += " " + quoted(a);
    cmd += " >" + quoted(base + ".out") + " 2>" + quoted(base + ".err");
    Win::Process p;
    RunResult r;
    if (Win::spawnProcess("/bin/sh", {"sh", "-c", cmd}, &p) != 0) return r;
    int code = -1;
    if (Win::waitProcess(p, timeoutMs, &code) != Win::kWaitObject0) {
        Win::killProcess(p);
        Win::waitProcess(p, 5000, &code);
        return r;
    }
    r.code = code;
    r.out = readFile(base + ".out");
    r.err = readFile(base + ".err");
    return r;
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
