// Retained data through a restart of the CN, end to end: nxreg runs as the
// control's programs do (each its own process, the channel server started by
// the library), cnsim is the CN as a process of its own, restarted between
// the runs, on each route: UDP (cnsim in its own namespace and root), a
// serial pseudo-terminal at the library's COM1, and the board mailbox of a
// dual-port or an FPGA board played by boardsim (cnsim in the library's
// namespace). Structures read over each
// route print as the local route prints them.
#include "CnLinkRig.h"
#include "SerialLinkHarness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kDefs =
    "dword SHCHK;\n"
    "dword PLCFLAGS;\n"
    "dword ShFault;\n"
    "typedef struct { dword pos; word st; byte f; } AX;\n"
    "CHKSUM dword k[4];\n"
    "CHKSUM AX axis;\n"
    "dword plain;\n";
// axis with pos 77, st 5, f 9, as nxreg prints a structure.
constexpr const char* kAxisSets[] = {"set", "axis.pos", "77", "set", "axis.st", "5", "set", "axis.f", "9"};

u32 byteSum(u32 v) { return (v & 0xFF) + ((v >> 8) & 0xFF) + ((v >> 16) & 0xFF) + (v >> 24); }

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// One route to the CN: the CN (re)started and stopped, the channel nxreg
// names, the CN's checksum folder and the definition file of both sides.
class Road {
public:
    virtual ~Road() = default;
    virtual void startCn() = 0;
    virtual void stopCn() = 0;
    virtual const char* channel() const = 0;
    virtual std::string root() const = 0;

    std::string file() const { return root() + "/defcn.def"; }
    std::string chk(const char* name) const { return chkFolder_ + "/" + name; }

    // One nxreg run to its end over the route (no channel: the local route);
    // the library's server programs are gone when it returns.
    std::string nxreg(std::vector<std::string> cmds, bool local = false) {
        std::vector<std::string> args = {"-d", file()};
        if (!local) args.insert(args.end(), {"--channel", channel()});
        args.insert(args.end(), cmds.begin(), cmds.end());
        nxtest::Proc p("nxreg", args, root() + "/nxreg" + std::to_string(++runs_) + ".out", nxtest::binOnPath());
        const int code = p.wait(90000);
        udpt::waitServersGone(root());
        EXPECT_EQ(0, code) << p.output();
        return p.output();
    }

protected:
    // No server program left running, nothing left of this side's namespace
    // or of the CN's.
    static void expectNothingLeft(const nxtest::ScopedNxEnv& env) {
        EXPECT_FALSE(udpt::killLeftServers(env.root())) << "a server program was left running";
        EXPECT_TRUE(udpt::namespaceGone(env.ns()));
        EXPECT_TRUE(udpt::namespaceGone(env.ns() + "cn"));
    }
    // The definitions written, the CN's checksum folder made, its setting in iniPath.
    void prepare(const std::string& folder, const std::string& iniPath) {
        chkFolder_ = folder;
        ::mkdir(folder.c_str(), 0700);
        writeFile(file(), kDefs);
        writeFile(iniPath, "[COM]\nCHKDATA=" + folder + "\n");
    }
    std::string chkFolder_;
    u32 runs_ = 0;
};

class UdpRoad final : public Road {
public:
    UdpRoad() : env_("rtudp"), link_(env_) { prepare(link_.cnRoot + "/chk", link_.cnRoot + "/none.ini"); }
    ~UdpRoad() override {
        stopCn();
        expectNothingLeft(env_);
    }
    void startCn() override {
        std::remove((link_.cnRoot + "/ready").c_str());
        ASSERT_TRUE(link_.start({"--defcn", file()}, "OPENCHTIMEOUT=3000\n"));
    }
    void stopCn() override {
        link_.waitServersGone();
        link_.cn.reset();
    }
    const char* channel() const override { return "NETWORK"; }
    std::string root() const override { return env_.root(); }

private:
    nxtest::ScopedNxEnv env_;
    udpt::CnLink link_;
};

class SerialRoad final : public Road {
public:
    SerialRoad() : env_("rtser"), link_(env_) { prepare(link_.cnRoot + "/chk", link_.cnRoot + "/none.ini"); }
    ~SerialRoad() override {
        stopCn();
        expectNothingLeft(env_);
    }
    void startCn() override {
        std::remove((link_.cnRoot + "/ready").c_str());
        ASSERT_TRUE(link_.start(1, "BAUD=115200\n", {"--defcn", file()}));
    }
    void stopCn() override {
        link_.waitServersGone();
        link_.cn.reset();
    }
    const char* channel() const override { return "COM1"; }
    std::string root() const override { return env_.root(); }

private:
    nxtest::ScopedNxEnv env_;
    sert::SerialLink link_;
};

// The board before NT: boardsim plays a dual-port or an FPGA board, cnsim the
// CN at the mailbox's far end, both in the library's namespace, the CN's
// settings in the library's settings file.
class BoardRoad final : public Road, protected cnrig::LinkRig {
public:
    explicit BoardRoad(bool fpga) : channel_(fpga ? "FIBRA" : "DUALPORT") {
        ::setenv("NX_PRE_NT", "1", 1);
        startBoard("rtbrd");
        if (board_ && board_->ok()) {
            board_->must(fpga ? "boardkind fpga" : "boardkind dualport");
            if (fpga) board_->must("fpganode 2 on");
        }
        prepare(env_->root() + "/cnchk", env_->ini());
    }
    ~BoardRoad() override {
        waitServersGone();
        stopAll();
        ::unsetenv("NX_PRE_NT");
        env_.reset();
    }
    void startCn() override {
        std::remove((env_->root() + "/cn.ready").c_str());
        LinkRig::startCn("--board-link", {"--defcn", file()});
    }
    void stopCn() override {
        waitServersGone();
        cn_.reset();
    }
    const char* channel() const override { return channel_; }
    std::string root() const override { return env_->root(); }

private:
    const char* channel_;
};

struct RoadKind {
    const char* name;
    std::unique_ptr<Road> (*make)();
};
void PrintTo(const RoadKind& r, std::ostream* os) { *os << r.name; }
const RoadKind kRoads[] = {
    {"Udp", [] { return std::unique_ptr<Road>(new UdpRoad); }},
    {"Serial", [] { return std::unique_ptr<Road>(new SerialRoad); }},
    {"DualPortBoard", [] { return std::unique_ptr<Road>(new BoardRoad(false)); }},
    {"FibreBoard", [] { return std::unique_ptr<Road>(new BoardRoad(true)); }},
};

class RetainRoundTrip : public ::testing::TestWithParam<RoadKind> {
protected:
    void SetUp() override { road_ = GetParam().make(); }
    void TearDown() override { road_.reset(); }
    std::unique_ptr<Road> road_;
};

std::vector<std::string> withAxis(std::vector<std::string> cmds) {
    std::vector<std::string> out(std::begin(kAxisSets), std::end(kAxisSets));
    out.insert(out.end(), cmds.begin(), cmds.end());
    return out;
}

TEST_P(RetainRoundTrip, SavedValuesComeBackAfterTheCnRestarts) {
    // How the local route prints the structure.
    const std::string local = road_->nxreg(withAxis({"get", "axis"}), true);
    const std::string axis = "4D000000050009";
    ASSERT_NE(std::string::npos, local.find("\n" + axis + "\n")) << local;

    // Remote writes: the CN keeps its checksum, so the save needs nothing by hand.
    ASSERT_NO_FATAL_FAILURE(road_->startCn());
    const u32 k3 = 4000000001u;
    const u32 shchk = ~(byteSum(1234) + byteSum(k3) + 77 + 5 + 9);
    const std::string w = road_->nxreg(
        withAxis({"set", "k1", "1234", "set", "k3", std::to_string(k3), "set", "plain", "42", "get", "SHCHK", "save"}));
    EXPECT_NE(std::string::npos, w.find("PLCFLAGS 0x0000 ShFault 0\n" + std::to_string(shchk) + "\n")) << w;
    EXPECT_TRUE(Win::fileExists(road_->chk("ChkData.bin")));

    // A new CN: the checksummed values and the checksum come back, the rest starts at 0.
    road_->stopCn();
    ASSERT_NO_FATAL_FAILURE(road_->startCn());
    const std::string r = road_->nxreg({"get", "k1", "get", "k3", "get", "axis.pos", "get", "axis", "get", "plain",
                                        "get", "SHCHK", "save"});
    EXPECT_NE(std::string::npos, r.find("PLCFLAGS 0x0000 ShFault 0\n1234\n" + std::to_string(k3) + "\n77\n" + axis +
                                        "\n0\n" + std::to_string(shchk) + "\n"))
        << r;
}

INSTANTIATE_TEST_SUITE_P(Roads, RetainRoundTrip, ::testing::ValuesIn(kRoads),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- the fallback to the previous save ----------------------------------------------------

TEST(RetainFallback, APoorSaveFallsBackToThePreviousOneOrSaysNeitherHolds) {
    UdpRoad road;
    ASSERT_NO_FATAL_FAILURE(road.startCn());
    // Two saves: ChkDatb.bin holds k1 = 1, ChkData.bin k1 = 2.
    road.nxreg({"set", "k1", "1", "save", "set", "k1", "2", "save"});
    road.stopCn();
    const std::string a = nxtest::slurp(road.chk("ChkData.bin")), b = nxtest::slurp(road.chk("ChkDatb.bin"));
    ASSERT_EQ(4u + 16 + 7, a.size());
    ASSERT_EQ(a.size(), b.size());
    const auto corrupt = [](std::string s) {
        s.back() ^= 0x01;  // the last byte of axis: its sum no longer matches the header
        return s;
    };
    const auto truncated = [](std::string s) { return s.substr(0, s.size() - 1); };
    struct Case {
        const char* what;
        std::string a, b;  // the files' bytes; empty: no file
        const char* k1;
        const char* flags;
    };
    const Case cases[] = {
        {"ChkData.bin corrupt", corrupt(a), b, "1", "PLCFLAGS 0x0000 ShFault 0"},
        {"ChkData.bin truncated", truncated(a), b, "1", "PLCFLAGS 0x0000 ShFault 0"},
        {"ChkData.bin missing", "", b, "1", "PLCFLAGS 0x0000 ShFault 0"},
        {"both corrupt: ChkData.bin kept as it is", corrupt(a), corrupt(b), "2", "PLCFLAGS 0x2000 ShFault 1"},
        {"both truncated: nothing kept", truncated(a), truncated(b), "0", "PLCFLAGS 0x2000 ShFault 1"},
        {"neither file: a first start", "", "", "0", "PLCFLAGS 0x0000 ShFault 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(road.chk("ChkData.bin").c_str());
        std::remove(road.chk("ChkDatb.bin").c_str());
        if (!c.a.empty()) writeFile(road.chk("ChkData.bin"), c.a);
        if (!c.b.empty()) writeFile(road.chk("ChkDatb.bin"), c.b);
        ASSERT_NO_FATAL_FAILURE(road.startCn());
        const std::string out = road.nxreg({"get", "k1"});
        EXPECT_NE(std::string::npos, out.find(std::string(c.flags) + "\n" + c.k1 + "\n")) << out;
        road.stopCn();
    }
}

}  // namespace
