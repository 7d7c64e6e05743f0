// The I/O table in a started library: dcomp_tab_io from a file and from the
// caller's table, the presence rules without a ring, the sticky I/O error,
// the status bytes in the shared area, the queries and their bounds, the
// descriptors of IW/QW names through the table, CheckIoRedir, and the
// table-check tool run as its own process.
#include "Iorfsh.h"
#include "Iotab.h"
#include "VarsFixture.h"

#include <cstring>

using varstest::VarsTest;

namespace {

const char kDef[] = "word IO 64;\nword IOGENERR;\nword IOERRADDR;\nword IOERROFFS;\n";

class IoTableCheck : public VarsTest {
protected:
    void SetUp() override {
        VarsTest::SetUp();
        ASSERT_EQ(0u, start(writeDef("io.def", kDef)));
        ioForgetRedirTable();
        IOGenErr = 0;
        setBoard(15);
    }
    void TearDown() override {
        ioForgetRedirTable();
        IOGenErr = 0;
        VarsTest::TearDown();
    }
    void setBoard(u8 type) { gProc.PRam->bLRBId = type; }
    std::string env_root() const { return env_->root(); }
    u16 read_regword_checked(const char* name) {
        s_reg r = reg(name);
        u16 v = 0xDEAD;
        EXPECT_EQ(0u, read_regword(&r, 0, &v)) << name;
        return v;
    }
    // Runs nxiotab as its own process with its output (and error text) captured.
    nxtest::ToolRun runTool(const std::vector<std::string>& args) {
        return nxtest::runTool(nxtest::binDir() + "/nxiotab", args, env_->root() + "/tool" + std::to_string(++files_),
                               60000, {}, nxtest::ErrText::kWithOutput);
    }
    std::string table(const std::string& text) { return writeDef("io" + std::to_string(++files_) + ".tab", text); }
    u32 build(const std::string& text, u16* count = nullptr) {
        u16 n = 0xFFFF;
        const u32 e = dcomp_tab_io(table(text).c_str(), &n, nullptr);
        if (count) *count = n;
        return e;
    }
    int files_ = 0;
};

const char kTable[] =
    "// machine I/O\n"
    "DI  IW0  0 0 0\n"
    "DQ  QW1  0 0 1\n"
    "MDI IW5  NONE NONE 2, NPR\n"
    "EAI IW10 NONE NONE 8\n"
    "FI  IW20 NONE NONE 0\n";

TEST_F(IoTableCheck, WithoutABoardEveryEntryIsSimulatedAndAccepted) {
    u16 n = 0;
    ASSERT_EQ(0u, build(kTable, &n));
    EXPECT_EQ(10u, n);
    EXPECT_EQ(10u, io_in_redir_tab);
    for (u32 i = 0; i < io_in_redir_tab; ++i) EXPECT_EQ(0u, io_int_tab[i].HwPresent) << i;
    EXPECT_EQ(0u, io_int_tab[2].bNoPlcRefresh);  // the NPR of a simulated table is gone
    EXPECT_EQ(0u, IOGenErr);

    // Status bytes: type | 0x80 per entry, 255 elsewhere and out of range.
    EXPECT_EQ(kIoDI | 0x80, get_status_io_phis(0));
    EXPECT_EQ(kIoDQ | 0x80, get_status_io_phis(1));
    EXPECT_EQ(kIoEAI | 0x80, get_status_io_phis(3));
    EXPECT_EQ(kIoFI | 0x80, get_status_io_phis(9));
    EXPECT_EQ(255, get_status_io_phis(10));
    EXPECT_EQ(255, get_status_io_phis(2048));
    EXPECT_EQ(255, get_status_io_phis(0xFFFFFFFFu));
    EXPECT_EQ(proms.max_ios, get_number_io_phis());  // from the size of "IO"

    // The simulated fast input points to its word in the I/O area.
    s_reg io20 = reg("IO20");
    int32_t err = 0;
    EXPECT_EQ(GetRegAddr(&io20, 0, &err), static_cast<void*>(pwSimFastInputs[0]));

    char name[30];
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(0u, GetAvailableIOName(4, name));
    EXPECT_STREQ("IW11", name);
    EXPECT_EQ(0u, GetAvailableIOName(10, name));
    EXPECT_STREQ("", name);
}

TEST_F(IoTableCheck, DescriptorsOfIoWordsGoThroughTheTable) {
    s_reg r;
    ClearReg(&r);
    EXPECT_EQ(kErrRedirTabNotPresent, get_reg_by_name("IW5", &r));
    ASSERT_EQ(0u, build(kTable));
    ASSERT_EQ(0u, get_reg_by_name("IW5", &r));
    EXPECT_EQ(2u, r.iNum);                 // its position in the table
    EXPECT_EQ(7, r.type & 0xFF);           // the MDI class
    EXPECT_EQ(kIoMDI, GetRegIOType(&r));
    EXPECT_EQ(0, GetRegIOSim(&r));
    EXPECT_EQ(kErrResNotFound, get_reg_by_name("QW5", &r));  // the other direction
    EXPECT_EQ(kErrResNotFound, get_reg_by_name("IW6", &r));  // not in the table
    EXPECT_EQ(0u, io_defined("Q", 1, nullptr));
    EXPECT_EQ(kErrResNotFound, io_defined("I", 1, nullptr));
    EXPECT_EQ(kErrResNotFound, io_defined("I", 10, nullptr));
    EXPECT_EQ(kErrResNotFound, io_defined("I", 100000, nullptr));

    // A descriptor that points past the table, or is no I/O word, gives 255.
    s_reg bad = reg("IW5");
    bad.iNum = 10;
    EXPECT_EQ(255, GetRegIOType(&bad));
    EXPECT_EQ(255, GetRegIOSim(&bad));
    bad.iNum = 0xFFFFFFFFu;
    EXPECT_EQ(255, GetRegIOType(&bad));
    const s_reg var = reg("IOGENERR");
    EXPECT_EQ(255, GetRegIOType(&var));
    EXPECT_EQ(255, GetRegIOType(nullptr));
}

TEST_F(IoTableCheck, ABoardWithoutRingFailsThePresenceCheckStickily) {
    setBoard(3);
    const u8 before = get_status_io_phis(1);
    u16 n = 0;
    EXPECT_EQ(kErrIoRingNotPresent, build("DI IW0 0 0 0,SIM\nDQ QW1 2 3 4\nDI IW2 5 6 7\n", &n));
    EXPECT_EQ(1u, n);                 // only the simulated entry is accepted
    EXPECT_EQ(3u, io_in_redir_tab);   // the table is installed all the same
    EXPECT_EQ(kIoErrBoardAbsent, IOGenErr);
    EXPECT_EQ(before, get_status_io_phis(1));  // the status bytes are not set up
    // The shared error words name the first failing entry.
    EXPECT_EQ(kIoErrBoardAbsent, read_regword_checked("IOGENERR"));
    EXPECT_EQ((2 << 8) | 3, read_regword_checked("IOERRADDR"));
    EXPECT_EQ(4, read_regword_checked("IOERROFFS"));

    // Sticky: a good table fails the same way until InitIO.
    setBoard(15);
    EXPECT_EQ(kErrIoRingNotPresent, build("DI IW0 0 0 0\n"));
    EXPECT_EQ(1u, io_in_redir_tab);
    EXPECT_EQ(0u, InitIO());  // forgets the table and the error
    EXPECT_EQ(nullptr, io_int_tab);
    EXPECT_EQ(0u, build("DI IW0 0 0 0\n"));
    EXPECT_EQ(kIoDI | 0x80, get_status_io_phis(0));
}

TEST_F(IoTableCheck, AReadErrorInstallsNothing) {
    ASSERT_EQ(0u, build("DI IW0 0 0 0\n"));
    EXPECT_EQ(kErrResourceAlreadyDefined, build("DI IW3 0 0 0\nDQ QW3 0 0 1\n"));
    EXPECT_EQ(1u, io_in_redir_tab);  // the table before stays
    EXPECT_STREQ("IW0", io_int_tab[0].user_name);
    EXPECT_EQ(kErrRedirTabNotPresent, dcomp_tab_io((env_root() + "/missing.tab").c_str(), nullptr, nullptr));
    EXPECT_EQ(0u, dcomp_tab_io("", nullptr, nullptr));  // nothing to read
    EXPECT_EQ(1u, io_in_redir_tab);
}

TEST_F(IoTableCheck, TheCallersTableIsCopied) {
    s_io_user_tab mine[4] = {};
    std::strcpy(mine[0].user_name, "IW3");
    mine[0].type = kIoDI;
    std::strcpy(mine[1].user_name, "QW4");
    mine[1].type = kIoDQ;
    s_io_user_tab* p = mine;
    u16 n = 0;
    ASSERT_EQ(0u, dcomp_tab_io(nullptr, &n, &p));
    EXPECT_EQ(2u, n);
    EXPECT_NE(mine, p);
    EXPECT_EQ(io_int_tab, p);
    std::strcpy(mine[0].user_name, "IW9");
    EXPECT_STREQ("IW3", io_int_tab[0].user_name);
    EXPECT_EQ(kIoDQ | 0x80, get_status_io_phis(1));
    ioForgetRedirTable();  // frees the library's copy, never the caller's
    EXPECT_EQ(nullptr, io_int_tab);

    // An entry whose name is no I/O word of this system is refused.
    std::strcpy(mine[0].user_name, "IW4096");
    p = mine;
    EXPECT_EQ(kErrInvalidNumInt, dcomp_tab_io(nullptr, &n, &p));
    std::memset(mine[0].user_name, 'I', sizeof mine[0].user_name);  // not terminated
    p = mine;
    EXPECT_EQ(kErrInvalidResourceType, dcomp_tab_io(nullptr, &n, &p));
    EXPECT_EQ(nullptr, io_int_tab);
}

// The table names words of the definitions: it goes with them, and the
// descriptors of its words with it.
TEST_F(IoTableCheck, FreeingTheDefinitionsDropsTheTable) {
    ASSERT_EQ(0u, build("DI IW0 0 0 0\nDQ QW1 0 0 1\n"));
    ASSERT_EQ(2u, io_in_redir_tab);
    FreeDefcnInfo();
    EXPECT_EQ(nullptr, io_int_tab);
    EXPECT_EQ(0u, io_in_redir_tab);
    u16 n = 7;
    EXPECT_EQ(0u, GetDefinedIONumber(&n));
    EXPECT_EQ(0u, n);
    s_reg r;
    ClearReg(&r);
    EXPECT_EQ(kErrRedirTabNotPresent, get_reg_by_name("IW0", &r));
}

TEST_F(IoTableCheck, CheckIoRedirReportsTheLastBadLineAndChangesNothing) {
    ASSERT_EQ(0u, build("DI IW0 0 0 0\n"));
    u32 line = 0;
    const std::string f = table("DI IW1 0 0 1\nDI IW2 0 0 1\nDI IW3 0 0 9\nDI IW4 0 0 4\nDQ IW5 0 0 5\n");
    EXPECT_EQ(kErrInvalidResourceType, CheckIoRedir(f.c_str(), &line));
    EXPECT_EQ(5u, line);
    EXPECT_EQ(1u, io_in_redir_tab);
    line = 77;
    EXPECT_EQ(0u, CheckIoRedir(table("DI IW1 0 0 1\n").c_str(), &line));
    EXPECT_EQ(77u, line);
    EXPECT_EQ(kErrRedirTabNotPresent, CheckIoRedir((env_root() + "/none.tab").c_str(), &line));
    EXPECT_EQ(kErrRedirTabNotPresent, CheckIoRedir(nullptr, nullptr));
}

TEST_F(IoTableCheck, MaxIosIsClampedToTheStatusArea) {
    const u16 old = proms.max_ios;
    proms.max_ios = 4000;
    EXPECT_EQ(2048u, get_number_io_phis());
    EXPECT_EQ(kErrInvalidNumInt, build("DI IW2048 0 0 0\n"));
    proms.max_ios = old;
}

TEST_F(IoTableCheck, TypeQueries) {
    s_io_type_info info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(0u, GetIOTypeInfo("LVQ", &info));
    EXPECT_STREQ("LP Vibrators", info.description);
    EXPECT_EQ(kIoLVQ, info.type);
    EXPECT_EQ(32, info.max_node);
    EXPECT_EQ(4, info.max_board);
    EXPECT_EQ(8, info.max_offset);
    ASSERT_EQ(0u, GetIOTypeInfo("CI", &info));
    EXPECT_EQ(255, info.max_offset);
    EXPECT_EQ(kErrInvalidResourceType, GetIOTypeInfo("lvq", &info));
    EXPECT_EQ(kErrInvalidResourceType, GetIOTypeInfo(nullptr, &info));
    char family[4] = "zzz";
    EXPECT_EQ(1u, GetIOType(1, family));
    EXPECT_STREQ("MD", family);
    EXPECT_EQ(1u, GetIOType(21, family));
    EXPECT_STREQ("LV", family);
    EXPECT_EQ(0u, GetIOType(22, family));
    EXPECT_STREQ("LV", family);
}

TEST_F(IoTableCheck, TheToolReportsEveryBadLineAndFails) {
    const std::string f = table("DI IW0 0 0 0\nDQ QW1 0 0 1\nDI IW1 0 0 2\n\nDI IW7 0 0 9\n");
    const nxtest::ToolRun r = runTool({f});
    EXPECT_EQ(1, r.code);
    // Each with the line as written.
    EXPECT_NE(std::string::npos, r.out.find(f + ":3: error 4108 \"resource already defined\" in \"DI IW1 0 0 2\"\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find(f + ":5: error 4097 \"invalid num int\" in \"DI IW7 0 0 9\"\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("2 entries, 2 bad lines")) << r.out;
    EXPECT_EQ(0, runTool({table("DI IW0 0 0 0\n")}).code);
    EXPECT_EQ(1, runTool({env_root() + "/none.tab"}).code) << "a file that cannot be read is a failure, not a usage error";
}

}  // namespace
