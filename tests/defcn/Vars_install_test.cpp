// Definition database installation: the first process makes its text the
// shared reference and creates area 0 and the PLC image; later processes
// compare their text with it (4114 on any difference, the NUL included) and
// open the same areas; areas smaller than the limits are refused; the
// variables are shared between processes and nothing of them outlives the
// last process, nor a crashed one.
#include "VarsFixture.h"

#include <chrono>
#include <thread>

using varstest::fixture;
using varstest::lastLine;
using varstest::runNxreg;
using varstest::VarsTest;

namespace {

const char kSmall[] = "dword a;\nword b[3];\ndouble c;\n";

class VarsInstall : public VarsTest {};

TEST_F(VarsInstall, FirstProcessInstallsTheReference) {
    const std::string file = writeDef("small.def", kSmall);
    ASSERT_EQ(0u, start(file));
    const s_ram& r = *gProc.PRam;
    EXPECT_EQ(0xAA, r.HeadCramReady);
    EXPECT_STREQ(kSmall, r.defcn);  // the text with its NUL
    EXPECT_EQ(std::strlen(kSmall) + 1, gDefcn.defcn_len);
    EXPECT_EQ(24u, r.MaxRamSharedOffSet);
    ASSERT_NE(nullptr, gProc.prfsh_cram[0]);
    EXPECT_GE(sharedAreaBytes(0), 24u);
    ASSERT_NE(nullptr, cram_image);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(cram_image) % 8);
    EXPECT_EQ(24u, GetShrdDefcnSpaceInBytes());
    EXPECT_EQ(24u, proms.vars_size);  // lowered to the definition's size
    EXPECT_EQ(0u, GetSharedFreeSpace());
    // The query structures are built.
    EXPECT_NE(nullptr, gDefcn.RetainTab());
    s_reg c = reg("c");
    EXPECT_EQ(16u, c.iOff);
}

TEST_F(VarsInstall, LaterProcessComparesItsText) {
    const std::string file = writeDef("small.def", kSmall);
    ASSERT_EQ(0u, start(file));
    struct Case {
        const char* what;
        std::string text;
        u32 want;
    } cases[] = {
        {"same text", kSmall, 0},
        {"one blank more", std::string(kSmall) + " ", kErrDifferentDefcnSelected},
        {"one character less", std::string(kSmall).substr(0, std::strlen(kSmall) - 1), kErrDifferentDefcnSelected},
        {"another layout", "dword a;\nword b[4];\ndouble c;\n", kErrDifferentDefcnSelected},
    };
    for (const Case& c : cases) {
        const std::string f = writeDef("cmp.def", c.text);
        EXPECT_EQ(c.want, InstallSharedDbase(0, 1, f.c_str())) << c.what;
        // The reference stays the first process's text.
        EXPECT_STREQ(kSmall, gProc.PRam->defcn) << c.what;
    }
    EXPECT_EQ(kErrDefcnFileNotPresent, InstallSharedDbase(0, 1, (env_->root() + "/none.def").c_str()));
    // After the failures an equal text installs again, on the same areas.
    u8* area = gProc.prfsh_cram[0];
    EXPECT_EQ(0u, InstallSharedDbase(0, 1, file.c_str()));
    EXPECT_EQ(area, gProc.prfsh_cram[0]);
    EXPECT_EQ(16u, reg("c").iOff);
    // Definitions from the CN need the CN's services channel, which a local start has not.
    EXPECT_EQ(kErrPortNotReady, InstallSharedDbase(2, 1, file.c_str()));
}

TEST_F(VarsInstall, PlcImageZeroCreatesNoImage) {
    env_->writeIni("[COM]\nPLC_IMAGE=0\n");
    ASSERT_EQ(0u, start(writeDef("small.def", kSmall)));
    EXPECT_EQ(nullptr, cram_image);
    EXPECT_EQ(nullptr, gProc.PRamData);
    EXPECT_EQ(nullptr, Win::openMapping("RamData"));
    EXPECT_NE(nullptr, gProc.prfsh_cram[0]);
}

TEST_F(VarsInstall, ExistingAreaSmallerThanTheLimitsIsRefused) {
    attach();
    void* h = nullptr;
    u32 created = 0;
    void* view = CreateSharedArea("SharedName0", 16, &h, &created);
    ASSERT_NE(nullptr, view);
    EXPECT_EQ(kErrInsufficientSharedSpace, init_board(writeDef("small.def", kSmall).c_str(), 0));
    EXPECT_EQ(0u, proms.vars_size);
    EXPECT_EQ(nullptr, gProc.prfsh_cram[0]);
    EXPECT_NE(0xAA, gProc.PRam->HeadCramReady);
    FreeSharedArea(h, view);
}

TEST_F(VarsInstall, ExistingImageSmallerThanTheLimitsIsRefused) {
    attach();
    void* h = nullptr;
    u32 created = 0;
    void* view = CreateSharedArea("RamData", 8, &h, &created);
    ASSERT_NE(nullptr, view);
    EXPECT_EQ(kErrInsufficientRamSpace, init_board(writeDef("small.def", kSmall).c_str(), 0));
    EXPECT_EQ(nullptr, cram_image);
    FreeSharedArea(h, view);
}

TEST_F(VarsInstall, LargerDefinitionInTheSameProcessNeverPassesTheArea) {
    ASSERT_EQ(0u, start(writeDef("small.def", kSmall)));
    const std::string big = writeDef("big.def", "dword a;\ndouble many[5000];\n");
    // While another holder keeps the small area, the larger limits are refused.
    void* h = nullptr;
    u32 created = 0;
    void* held = CreateSharedArea("SharedName0", 32, &h, &created);
    ASSERT_NE(nullptr, held);
    EXPECT_EQ(kErrInsufficientSharedSpace, InstallSharedDbase(1, 1, big.c_str()));
    EXPECT_EQ(0u, proms.vars_size);
    EXPECT_EQ(nullptr, gProc.prfsh_cram[0]);
    FreeSharedArea(h, held);
    // Alone, this process maps an area of the new size: the last element lies inside it.
    ASSERT_EQ(0u, InstallSharedDbase(1, 1, big.c_str()));
    EXPECT_GE(sharedAreaBytes(0), 8u + 5000u * 8u);
    s_reg r = reg("many4999");
    i32 err = 0;
    auto* last = static_cast<double*>(GetRegAddr(&r, 0, &err));
    ASSERT_NE(nullptr, last);
    *last = 1.25;
    EXPECT_EQ(reinterpret_cast<u8*>(last) + 8, gProc.prfsh_cram[0] + 8 + 5000 * 8);
}

TEST_F(VarsInstall, ProcessesShareTheVariables) {
    const std::string file = fixture("vars.def");
    ASSERT_EQ(0u, start(file));
    s_reg status = reg("CNSTATUS");
    i32 err = 0;
    auto* p = static_cast<u32*>(GetRegAddr(&status, 0, &err));
    ASSERT_NE(nullptr, p);
    *p = 65;

    // A second process with the same file sees the first one's write ...
    nxtest::ToolRun g = runNxreg(env_->root(), {"-d", file, "get", "CNSTATUS"});
    EXPECT_EQ(0, g.code) << g.err;
    EXPECT_EQ("65", lastLine(g.out));
    // ... and the first sees the second's.
    g = runNxreg(env_->root(), {"-d", file, "set", "W3", "1234", "set", "speed", "2.5", "set", "title", "spindle"});
    EXPECT_EQ(0, g.code) << g.err;
    s_reg w = reg("W3");
    EXPECT_EQ(1234, *static_cast<u16*>(GetRegAddr(&w, 0, &err)));
    s_reg speed = reg("speed");
    EXPECT_EQ(2.5, *static_cast<double*>(GetRegAddr(&speed, 0, &err)));
    s_reg title = reg("title");
    EXPECT_STREQ("spindle", static_cast<char*>(GetRegAddr(&title, 0, &err)));
    // A value that does not fit is refused and changes nothing.
    g = runNxreg(env_->root(), {"-d", file, "set", "W3", "65536"});
    EXPECT_EQ(1, g.code);
    EXPECT_EQ(1234, *static_cast<u16*>(GetRegAddr(&w, 0, &err)));

    // A process with another definition is refused with 4114 and changes nothing.
    g = runNxreg(env_->root(), {"-d", fixture("other.def"), "set", "CNSTATUS", "7"});
    EXPECT_EQ(1, g.code);
    EXPECT_NE(std::string::npos, g.err.find("error 4114 \"different defcn selected\"")) << g.err;
    EXPECT_EQ(65u, *p);
    EXPECT_EQ(0, std::strncmp(gProc.PRam->defcn, gDefcn.pszDefcn(), gDefcn.defcn_len));
}

// The tool alone: one process holds the variables, others read them; when
// the last one has gone nothing of the namespace is left.
TEST_F(VarsInstall, ToolProcessesAndNothingLeftBehind) {
    const std::string file = fixture("vars.def");
    Win::Process holder;
    const std::string cmd = nxtest::shellQuoted(nxtest::binDir() + "/nxreg") + " -d " + nxtest::shellQuoted(file) +
                            " set CNSTATUS 65 hold 12 >/dev/null 2>&1";  // long enough for slow (sanitizer) runs
    ASSERT_EQ(0u, Win::spawnProcess("/bin/sh", {"sh", "-c", cmd}, &holder));
    std::string seen;
    for (int i = 0; i < 100 && seen != "65"; ++i) {
        nxtest::ToolRun g = runNxreg(env_->root(), {"-d", file, "get", "CNSTATUS"});
        seen = lastLine(g.out);
        if (seen != "65") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ("65", seen);
    nxtest::ToolRun other = runNxreg(env_->root(), {"-d", fixture("other.def"), "get", "CNSTATUS"});
    EXPECT_EQ(1, other.code);
    EXPECT_NE(std::string::npos, other.err.find("4114")) << other.err;
    int code = -1;
    ASSERT_EQ(Win::kWaitObject0, Win::waitProcess(holder, 60000, &code));
    EXPECT_EQ(0, code);
    EXPECT_TRUE(nxtest::shmFilesOf(env_->ns()).empty());
}

TEST_F(VarsInstall, CrashedHolderLeavesNoStaleVariables) {
    const std::string file = fixture("vars.def");
    Win::Process holder;
    ASSERT_EQ(0u, Win::spawnProcess(nxtest::binDir() + "/nxreg",
                                    {"nxreg", "-d", file, "set", "CNSTATUS", "99", "hold", "60"}, &holder));
    std::string seen;
    for (int i = 0; i < 100 && seen != "99"; ++i) {
        seen = lastLine(runNxreg(env_->root(), {"-d", file, "get", "CNSTATUS"}).out);
        if (seen != "99") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ("99", seen);
    Win::killProcess(holder);
    int code = 0;
    Win::waitProcess(holder, 10000, &code);
    // The next start finds no live process and starts afresh.
    nxtest::ToolRun g = runNxreg(env_->root(), {"-d", file, "get", "CNSTATUS"});
    EXPECT_EQ(0, g.code) << g.err;
    EXPECT_EQ("0", lastLine(g.out));
    EXPECT_TRUE(nxtest::shmFilesOf(env_->ns()).empty());
}

}  // namespace
