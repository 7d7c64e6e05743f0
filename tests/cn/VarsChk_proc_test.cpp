// Checksum files across processes, each nxreg run its own process on the
// test's namespace: the start-up through nxreg (two saves in an empty
// folder, a corrupt "ChkData.bin" restored from "ChkDatb.bin", both corrupt
// shown in PLCFLAGS and ShFault), a real write failure under a file-size
// limit, two savers at once, and savers killed in the middle of their saves.
#include "VarsChk.h"

#include "ComInternal.h"
#include "Priv.h"

#include <random>

using chktest::ChkTest;
using chktest::chkDef;
using chktest::slurp;
using chktest::writeBytes;
using varstest::lastLine;
using nxtest::shellQuoted;
using varstest::runNxreg;

namespace {

// A shell command line running nxreg with the arguments.
std::string nxregLine(const std::vector<std::string>& args) {
    std::string cmd = "exec " + shellQuoted(nxtest::binDir() + "/nxreg");
    for (const auto& a : args) cmd += " " + shellQuoted(a);
    return cmd;
}

struct Shell {
    Win::Process p;
    bool started = false;
};

Shell spawnShell(const std::string& line, const std::string& out) {
    Shell s;
    const std::string cmd = line + " >" + shellQuoted(out) + " 2>&1";
    s.started = Win::spawnProcess("/bin/sh", {"sh", "-c", cmd}, &s.p) == 0;
    return s;
}

int waitShell(Shell& s, u32 timeoutMs) {
    int code = -1;
    if (!s.started) return -1;
    if (Win::waitProcess(s.p, timeoutMs, &code) != Win::kWaitObject0) {
        Win::killProcess(s.p);
        Win::waitProcess(s.p, 5000, &code);
        return -1;
    }
    return code;
}

class VarsChkProc : public ChkTest {
protected:
    // 4 + the CHKSUM bytes of chk.def.
    static constexpr size_t kChkFileBytes = 4 + 16 + 13 + 16 + 10;

    // A checksum file image is whole and agrees with its header.
    static bool goodImage(const std::string& img, u64 dataBytes) {
        chkfile::Decoded d;
        return chkfile::decode(reinterpret_cast<const u8*>(img.data()), img.size(), dataBytes, &d) == 0 && d.valid &&
               img.size() == 4 + dataBytes;
    }
};

TEST_F(VarsChkProc, TwoSavesThenRestoreFromThePreviousAndShowBothBad) {
    const std::string def = chkDef("chk.def");
    auto run = [&](std::vector<std::string> cmds) {
        std::vector<std::string> args = {"-d", def};
        args.insert(args.end(), cmds.begin(), cmds.end());
        return runNxreg(env_->root(), args);
    };
    nxtest::ToolRun r = run({"set", "k", "5", "save"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("PLCFLAGS 0x0000 ShFault 0")) << "a first start is no fault";
    r = run({"get", "k", "set", "k", "6", "save"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("5\n", r.out) << "stdout holds the value asked for only";
    EXPECT_EQ(kChkFileBytes, slurp(fileA()).size());
    EXPECT_EQ(kChkFileBytes, slurp(fileB()).size());

    std::string a = slurp(fileA());
    a[2] ^= 0x01;
    writeBytes(fileA(), a);
    r = run({"get", "k"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("5", lastLine(r.out)) << "restored from ChkDatb.bin";
    EXPECT_NE(std::string::npos, r.err.find("PLCFLAGS 0x0000 ShFault 0"));

    std::string b = slurp(fileB());
    b[3] ^= 0x80;
    writeBytes(fileB(), b);
    r = run({"get", "k"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("6", lastLine(r.out)) << "the data are kept";
    EXPECT_NE(std::string::npos, r.err.find("PLCFLAGS 0x2000 ShFault 1")) << r.err;
    // The kept data fail their checksum, so they are not saved over the files.
    r = run({"save"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("error 4144")) << r.err;
    EXPECT_EQ(a, slurp(fileA()));
}

TEST_F(VarsChkProc, AWriteFailureUnderAFileSizeLimitGives4158AndLeavesTheFiles) {
    const std::string def = chkDef("big.def");
    ASSERT_EQ(0, runNxreg(env_->root(), {"-d", def, "set", "k", "1", "save", "set", "k", "2", "save"}).code);
    const std::string a = slurp(fileA()), b = slurp(fileB());
    ASSERT_EQ(4u + 16 + 3000, a.size());
    // This process holds the namespace, so the limited one maps what exists.
    ASSERT_EQ(0u, start(def));
    // 512-byte blocks: the limit lies inside the file; the signal is ignored so
    // the write itself fails.
    Shell s = spawnShell("trap '' XFSZ; ulimit -f 1; " + nxregLine({"-d", def, "set", "k", "3", "save"}),
                         env_->root() + "/limited.out");
    EXPECT_EQ(1, waitShell(s, 60000));
    const std::string out = slurp(env_->root() + "/limited.out");
    EXPECT_NE(std::string::npos, out.find("save: error 4158")) << out;
    EXPECT_EQ(a, slurp(fileA()));
    EXPECT_EQ(b, slurp(fileB()));
    EXPECT_FALSE(exists(fileA() + ".tmp"));
}

TEST_F(VarsChkProc, TwoSaversAtOnceLeaveGoodFilesAndAConsistentChecksum) {
    ASSERT_EQ(0u, start(chkDef("chk.def")));  // holds the area for both savers
    const u64 dataBytes = chkfile::rangesBytes(chkRanges());
    std::vector<Shell> savers;
    for (int p = 0; p < 2; ++p) {
        std::vector<std::string> args = {"-d", chkDef("chk.def")};
        for (int i = 0; i < 60; ++i) {
            const std::string v = std::to_string(p * 1000 + i), small = std::to_string(i);
            args.insert(args.end(), {"set", p ? "kw" : "k", v, "set", p ? "kb" : "kd", small, "save"});
        }
        savers.push_back(spawnShell(nxregLine(args), env_->root() + "/saver" + std::to_string(p) + ".out"));
    }
    for (int p = 0; p < 2; ++p)
        EXPECT_EQ(0, waitShell(savers[p], 120000)) << slurp(env_->root() + "/saver" + std::to_string(p) + ".out");
    EXPECT_TRUE(goodImage(slurp(fileA()), dataBytes));
    EXPECT_TRUE(goodImage(slurp(fileB()), dataBytes));
    EXPECT_FALSE(exists(fileA() + ".tmp"));
    expectConsistent("after both savers");
    EXPECT_EQ(59u, dword("k"));
    // The last save is what the area holds now.
    ASSERT_EQ(0u, LoadChecksumData(0));
    expectConsistent("after loading the last save");
}

TEST_F(VarsChkProc, ASaverKilledMidSaveLeavesAGoodFile) {
    ASSERT_EQ(0u, start(chkDef("chk.def")));
    const u64 dataBytes = chkfile::rangesBytes(chkRanges());
    std::vector<std::string> args = {"-d", chkDef("chk.def")};
    for (int i = 0; i < 400; ++i) args.insert(args.end(), {"set", "k", std::to_string(i), "save"});
    std::mt19937 rng(38);
    int landed = 0;
    for (int round = 0; round < 25; ++round) {
        const std::string before = slurp(fileA());
        Shell s = spawnShell(nxregLine(args), env_->root() + "/killed.out");
        ASSERT_TRUE(s.started);
        // Once the saver's first save has landed, kill it at a random moment
        // of its run of saves (start-up time varies with the machine's load).
        for (u32 t0 = Win::tickCount(); slurp(fileA()) == before && Win::tickCount() - t0 < 20000;)
            Win::sleepMs(2);
        Win::sleepMs(rng() % 60);
        Win::killProcess(s.p);
        int code = 0;
        Win::waitProcess(s.p, 10000, &code);
        const std::string a = slurp(fileA()), b = slurp(fileB());
        if (a.empty() && b.empty()) continue;  // killed before its first save
        ++landed;
        EXPECT_TRUE(goodImage(a, dataBytes) || goodImage(b, dataBytes)) << "round " << round;
        if (!a.empty()) {
            EXPECT_TRUE(goodImage(a, dataBytes)) << "a file under the name is always whole";
        }
        ASSERT_EQ(0u, init_board_vars()) << "a start-up after the crash";
        EXPECT_EQ(0u, dword("PLCFLAGS")) << "round " << round;
        expectConsistent("round " + std::to_string(round));
    }
    EXPECT_EQ(25, landed) << "every kill hit a saving process";
}

}  // namespace
