// A save killed before its renames leaves "ChkData.bin.tmp" (up to the full
// size) beside the checksum files; the next start removes it and loads the
// files as before: the library's start-up (nxreg runs, each its own process)
// and the CN stand-in's (cnsim started over a folder holding one).
#include "UdpLinkTest.h"
#include "VarsChk.h"

#include <gtest/gtest.h>

namespace {

using chktest::chkDef;
using chktest::writeBytes;

class ChkStaleTemp : public chktest::ChkTest {};

TEST_F(ChkStaleTemp, TheLibrarysNextStartRemovesItAndLoadsTheSave) {
    const std::vector<std::string> args = {"-d", chkDef("chk.def")};
    auto run = [&](std::vector<std::string> cmds) {
        std::vector<std::string> a = args;
        a.insert(a.end(), cmds.begin(), cmds.end());
        return varstest::runNxreg(env_->root(), a);
    };
    nxtest::ToolRun r = run({"set", "k", "7", "save"});
    ASSERT_EQ(0, r.code) << r.err;
    const std::string saved = nxtest::slurp(fileA());
    ASSERT_FALSE(saved.empty());
    const std::string tmp = chkfile::temporaryName(fileA());
    writeBytes(tmp, std::string(saved.size(), '\x5A'));
    r = run({"get", "k"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("7", varstest::lastLine(r.out));
    EXPECT_FALSE(exists(tmp)) << "the stale temporary is gone";
    EXPECT_EQ(saved, nxtest::slurp(fileA()));
}

class CnChkStaleTemp : public nxtest::UdpLinkTest {};

TEST_F(CnChkStaleTemp, TheStandInsStartRemovesIt) {
    newLink("chkstale");
    const std::string folder = link_->cnRoot + "/chk";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    std::ofstream(link_->cnRoot + "/none.ini") << "[COM]\nCHKDATA=" << folder << "\n";
    const std::string tmp = chkfile::temporaryName(folder + "/ChkData.bin");
    writeBytes(tmp, std::string(59, '\x33'));
    ASSERT_NO_FATAL_FAILURE(startCn({"--defcn", chkDef("chk.def")}, "OPENCHTIMEOUT=3000\n"));
    EXPECT_FALSE(std::filesystem::exists(tmp));
    ASSERT_EQ(0u, init_board(nullptr, 7));
    ASSERT_EQ(0u, KRasSaveChecksumData()) << "saves go on as before";
    EXPECT_TRUE(std::filesystem::exists(folder + "/ChkData.bin"));
    EXPECT_FALSE(std::filesystem::exists(tmp));
}

}  // namespace
