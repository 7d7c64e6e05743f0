// zgcfg as a separate process: a good file, a file with a bad number and a
// missing file give the exit codes users and scripts rely on.
#include "TestEnv.h"
#include "Win32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int runZgcfg(const std::vector<std::string>& args) {
    const std::string program = nxtest::binDir() + "/zgcfg";
    std::vector<std::string> argv{"zgcfg"};
    argv.insert(argv.end(), args.begin(), args.end());
    Win::Process p;
    if (Win::spawnProcess(program, argv, &p) != 0) return -1;
    int code = -1;
    if (Win::waitProcess(p, 30000, &code) != Win::kWaitObject0) {
        Win::killProcess(p);
        return -2;
    }
    return code;
}

TEST(CfgTool, ExitCodes) {
    nxtest::ScopedNxEnv env("zgcfg");
    const std::string data = CFG_TEST_DATA;
    EXPECT_EQ(runZgcfg({data + "/machine.cfg", "--fields"}), 0);
    EXPECT_EQ(runZgcfg({data + "/utf16le.cfg"}), 0);
    EXPECT_EQ(runZgcfg({data + "/badnumber.cfg"}), 1);
    EXPECT_EQ(runZgcfg({env.root() + "/missing.cfg"}), 1);  // a failure, not a usage error
    EXPECT_EQ(runZgcfg({}), 2);
}

}  // namespace
