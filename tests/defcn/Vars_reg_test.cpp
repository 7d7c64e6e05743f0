// Register and resource descriptors by name: arrays and their elements,
// structure members (absolute and relative, user and PLC forms), I/O words
// through a fake I/O table, other shared areas, the check words, the index
// scanner, and every refusal with its code.
#include "VarsFixture.h"

#include <map>

using varstest::VarsTest;

namespace {

const char kDef[] =
    "byte pad[100];\n"
    "word W[10];\n"
    "typedef struct { byte a; dword b[2]; } S;\n"
    "typedef struct { byte c; word d; } T;\n"
    "S s[3];\n"
    "T t;\n"
    "CHKSUM dword k[2];\n"
    "S u;\n"
    "word IO 16;\n"
    "typedef struct { dword big[4]; } B;\n"
    "B bb[2];\n"
    "SECTION SysInfo\n"
    "dword ro;\n"
    "ENDSECTION SysInfo\n";

// An I/O redirection table: entries by position with a user name, a
// direction, a class and three address bytes.
struct FakeIoTable {
    struct Entry {
        std::string name;
        bool input;
        u8 ioClass;
        bool present;
        u8 node, board, offset;
    };
    std::vector<Entry> entries;
    IoTableOps ops() {
        IoTableOps o{};
        o.ctx = this;
        o.loaded = [](void*) { return true; };
        o.count = [](void* c) { return static_cast<u32>(static_cast<FakeIoTable*>(c)->entries.size()); };
        o.findUserName = [](void* c, const char* n) {
            auto& e = static_cast<FakeIoTable*>(c)->entries;
            for (size_t i = 0; i < e.size(); ++i)
                if (e[i].name == n) return static_cast<i32>(i);
            return -1;
        };
        o.entryDefined = [](void* c, u32 pos, bool input, u8* cls) {
            auto& e = static_cast<FakeIoTable*>(c)->entries;
            if (pos >= e.size() || !e[pos].present || e[pos].input != input) return false;
            *cls = e[pos].ioClass;
            return true;
        };
        o.entryBytes = [](void* c, u32 pos, u8* node, u8* board, u8* offset) {
            auto& e = static_cast<FakeIoTable*>(c)->entries;
            if (pos >= e.size()) return false;
            *node = e[pos].node;
            *board = e[pos].board;
            *offset = e[pos].offset;
            return true;
        };
        return o;
    }
};

class VarsReg : public VarsTest {
protected:
    void SetUp() override {
        VarsTest::SetUp();
        ASSERT_EQ(0u, start(writeDef("reg.def", kDef)));
    }
    u32 byName(const char* name, s_reg* r) {
        ClearReg(r);
        return get_reg_by_name(name, r);
    }
    u32 offsetOf(const char* path) {
        u16 t = 0, m = 0;
        long off = 0, siz = 0;
        u32 max = 0;
        int br = 0;
        EXPECT_EQ(0u, GetOffset(path, &t, &off, &siz, &max, &m, &br)) << path;
        return static_cast<u32>(off);
    }
};

TEST_F(VarsReg, ArraysAndElements) {
    struct Case {
        const char* name;
        u32 off, num, max, siz;
        u16 type;
    } cases[] = {
        {"W", 100, 0, 9, 2, 0x1100},      {"W3", 106, 3, 6, 2, 0x1100},   {"W[3]", 106, 3, 6, 2, 0x1100},
        {"W9", 118, 9, 0, 2, 0x1100},     {"W3.", 106, 3, 6, 2, 0x1100},  {"W3 \t", 106, 3, 6, 2, 0x1100},     {"s[1].b[1]", offsetOf("s1.b1"), 1, 0, 4, 0x1100},
        {"k1", offsetOf("k1"), 1, 0, 4, 0x5100},  // checksummed (and retained)
        {"bb", offsetOf("bb"), 0, 1, 16, 0x1900},  // a structure element
        {"ro", offsetOf("ro"), 0, 0, 4, 0x1180},   // read-only
    };
    for (const Case& c : cases) {
        s_reg r;
        ASSERT_EQ(0u, byName(c.name, &r)) << c.name;
        EXPECT_EQ(c.off, r.iOff) << c.name;
        EXPECT_EQ(c.num, r.iNum) << c.name;
        EXPECT_EQ(c.max, r.iMax) << c.name;
        EXPECT_EQ(c.siz, r.iSiz) << c.name;
        if (std::string(c.name) == "k1") {
            EXPECT_EQ(0x4000, r.type & 0x4000) << c.name;
        } else {
            EXPECT_EQ(c.type, r.type) << c.name;
        }
        EXPECT_EQ(0u, r.iSharedId);
        EXPECT_EQ(0u, r.iBaseReg);
        EXPECT_EQ(1, ValidateReg(&r)) << c.name;
    }
    // Element addresses in this process.
    s_reg w;
    ASSERT_EQ(0u, byName("W", &w));
    i32 err = -1;
    EXPECT_EQ(gProc.prfsh_cram[0] + 100, GetRegAddr(&w, 0, &err));
    EXPECT_EQ(0, err);
    EXPECT_EQ(gProc.prfsh_cram[0] + 118, GetRegAddr(&w, 9, &err));
    EXPECT_EQ(nullptr, GetRegAddr(&w, 10, &err));
    EXPECT_EQ(static_cast<i32>(kErrInvalidResourceOffset), err);
    s_reg w3;
    ASSERT_EQ(0u, byName("W3", &w3));
    EXPECT_EQ(gProc.prfsh_cram[0] + 118, GetRegAddr(&w3, 6, &err));
    EXPECT_EQ(nullptr, GetRegAddr(&w3, 7, &err));
}

TEST_F(VarsReg, RefusalsTable) {
    const std::string longName(300, 'x');
    const std::string longest(299, 'x');
    struct Case {
        std::string name;
        u32 want;
    } cases[] = {
        {"W[10]", kErrInvalidNumInt},
        {"W[x]", kErrResNotFound},                  // malformed index
        {"nothing", kErrExpectedDefinitionSymbol},
        {"", kErrResNotFound},
        {longName, kErrResNotFound},                // too long: never cut to fit
        {longest, kErrDefinitionTooLong},           // just short enough: handed to the resolver
        {"s.q", kErrExpectedDefinitionSymbol},
        {"s[3].a", kErrInvalidNumInt},
        // The index is read from the name's end: a comment would hide it from the resolver.
        {"W3//", kErrExpectedDefinitionSymbol},
        {"W//9", kErrExpectedDefinitionSymbol},
        {"IO22//]x", kErrExpectedDefinitionSymbol},
    };
    for (const Case& c : cases) {
        s_reg r;
        EXPECT_EQ(c.want, byName(c.name.c_str(), &r)) << c.name.substr(0, 20);
    }
    EXPECT_EQ(kErrResNotFound, get_reg_by_name(nullptr, nullptr));
    // A failed start-up refuses every name.
    gProc.PrivateCOM_init_board_ERROR = kErrDifferentDefcnSelected;
    s_reg r;
    EXPECT_EQ(kErrResNotFound, byName("W", &r));
    gProc.PrivateCOM_init_board_ERROR = 0;
}

TEST_F(VarsReg, MembersUserAndPlc) {
    // A member name found once resolves relative to its structure.
    s_reg c;
    ASSERT_EQ(0u, byName("c", &c));
    EXPECT_EQ(0, c.type & 0x1000);
    EXPECT_EQ(0u, c.iOff);
    EXPECT_EQ(0u, c.iBaseReg);  // the user form carries no path register
    i32 err = 0;
    EXPECT_EQ(nullptr, GetRegAddr(&c, 0, &err));
    EXPECT_EQ(static_cast<i32>(kErrInvalidResourceType), err);
    s_reg d;
    ASSERT_EQ(0u, _PlcGetRegByName("d", &d));
    EXPECT_EQ(2u, d.iOff);
    int pathReg = -9;
    u16 t = 0, m = 0;
    long off = 0, siz = 0;
    u32 max = 0;
    ASSERT_EQ(0u, GetOffset("d", &t, &off, &siz, &max, &m, &pathReg));
    ASSERT_GT(pathReg, 0);
    EXPECT_EQ(pathReg, d.iBaseReg);
    EXPECT_EQ(1, ValidateReg(&d));
    // Members of a structure used twice are reached through several paths.
    s_reg a;
    EXPECT_EQ(kErrAmbiguousPathDefinition, _PlcGetRegByName("a", &a));
    EXPECT_EQ(0u, byName("a", &a));  // the user form needs no path register
    // An absolute path carries no path register for the PLC either.
    s_reg tc;
    ASSERT_EQ(0u, _PlcGetRegByName("t.c", &tc));
    EXPECT_EQ(0x1000, tc.type & 0x1000);
    EXPECT_EQ(0u, tc.iBaseReg);
}

TEST_F(VarsReg, PathRegisterBeyondOneByte) {
    // 300 structure variables give path registers 1..300; the member of the
    // last one needs register 301, which one byte cannot hold.
    std::string text = "typedef struct { byte m; } A;\ntypedef struct { byte uniq; } U;\n";
    for (int i = 0; i < 300; ++i) {
        std::string n = "v";
        for (int k = i; k > 0 || n.size() == 1; k /= 26) n += static_cast<char>('a' + k % 26);
        text += "A " + n + ";\n";
    }
    text += "U last;\n";
    ASSERT_EQ(0u, InstallSharedDbase(1, 0, writeDef("many.def", text).c_str()));
    s_reg r;
    ClearReg(&r);
    EXPECT_EQ(kErrAmbiguousPathDefinition, _PlcGetRegByName("uniq", &r));
    EXPECT_EQ(0u, get_reg_by_name("uniq", &r));  // the user form needs no register
    EXPECT_EQ(0u, _PlcGetRegByName("last.uniq", &r));
}

TEST_F(VarsReg, IoWords) {
    s_reg r;
    EXPECT_EQ(kErrRedirTabNotPresent, byName("IW5", &r));
    FakeIoTable io;
    io.entries = {{"QW1", false, 2, true, 1, 2, 3},
                  {"IW4", true, 1, false, 4, 5, 6},   // not present in the I/O status
                  {"IW5", true, 1, true, 7, 8, 9},
                  {"QW6", false, 3, true, 10, 11, 12}};
    const IoTableOps ops = io.ops();
    varsSetIoTableOps(&ops);
    ASSERT_EQ(0u, byName("IW5", &r));
    EXPECT_EQ(offsetOf("IO5"), r.iOff);
    EXPECT_EQ(2u, r.iNum);
    EXPECT_EQ(0u, r.iMax);
    EXPECT_EQ(2u, r.iSiz);
    EXPECT_EQ(0x1001, r.type);
    EXPECT_EQ(1, ValidateReg(&r));
    EXPECT_EQ(7, GetRegIONode(&r));
    EXPECT_EQ(8, GetRegIOBoard(&r));
    EXPECT_EQ(9, GetRegIOOffset(&r));
    s_reg q;
    ASSERT_EQ(0u, byName("QW6", &q));
    EXPECT_EQ(offsetOf("IO6"), q.iOff);
    EXPECT_EQ(3u, q.iNum);
    EXPECT_EQ(0x1003, q.type);
    i32 err = 0;
    EXPECT_EQ(gProc.prfsh_cram[0] + offsetOf("IO6"), GetRegAddr(&q, 0, &err));
    const struct {
        const char* name;
        u32 want;
    } refusals[] = {
        {"IW7", kErrResNotFound},   // not in the table
        {"IW4", kErrResNotFound},   // absent
        {"QW1x", kErrResNotFound},  // not the whole name
        {"IW20", kErrResNotFound},
    };
    for (const auto& c : refusals) EXPECT_EQ(c.want, byName(c.name, &r)) << c.name;
    // An entry of the other direction.
    io.entries[0].name = "IW1";
    EXPECT_EQ(kErrResNotFound, byName("IW1", &r));
    // An I/O word beyond the variable IO.
    io.entries.push_back({"IW16", true, 1, true, 0, 0, 0});
    EXPECT_EQ(kErrInvalidNumInt, byName("IW16", &r));
    // The address bytes of a descriptor that is no I/O word, or beyond the table.
    s_reg w;
    ASSERT_EQ(0u, byName("W", &w));
    EXPECT_EQ(-1, GetRegIONode(&w));
    EXPECT_EQ(-1, GetRegIOOffset(&w));
    s_reg beyond = q;
    beyond.iNum = 100;
    EXPECT_EQ(-1, GetRegIOBoard(&beyond));
    varsSetIoTableOps(nullptr);
    EXPECT_EQ(-1, GetRegIONode(&q));
}

TEST_F(VarsReg, OtherSharedAreas) {
    s_reg r;
    ClearReg(&r);
    EXPECT_EQ(kErrInvalidVirtualSharedId, get_reg_by_name_ex("k", &r, 3));
    EXPECT_EQ(kErrResNotFound, get_reg_by_name_ex("k", &r, 10));
    EXPECT_EQ(kErrResNotFound, get_reg_by_name_ex("k", &r, -1));
    ASSERT_EQ(3, CreateVirtualShared(3));
    ASSERT_EQ(0u, get_reg_by_name_ex("k1", &r, 3));
    EXPECT_EQ(3u, r.iSharedId);
    EXPECT_EQ(0, r.type & 0x6000);  // only area 0 has retained and checksummed variables
    EXPECT_EQ(1, ValidateReg(&r));
    i32 err = 0;
    EXPECT_EQ(gProc.prfsh_cram[3] + offsetOf("k1"), GetRegAddr(&r, 0, &err));
    s_reg r0 = reg("k1");
    EXPECT_EQ(0x4000, r0.type & 0x4000);
    EXPECT_EQ(-1, CompReg(&r0, &r));
    // An area not mapped in this process gives no address and no error.
    s_reg r5 = r;
    r5.iSharedId = 5;
    r5.ChkSum = CalcRegCheck(&r5);
    err = -1;
    EXPECT_EQ(nullptr, GetRegAddr(&r5, 0, &err));
    EXPECT_EQ(0, err);
    r5.iSharedId = 12;
    EXPECT_EQ(nullptr, GetRegAddr(&r5, 0, &err));
    EXPECT_EQ(static_cast<i32>(kErrInvalidResourceOffset), err);
}

TEST_F(VarsReg, CheckWords) {
    s_reg cleared;
    ClearReg(&cleared);
    EXPECT_EQ(0, ValidateReg(&cleared));
    EXPECT_EQ(0x11223344u, cleared.ChkSum);
    const s_reg good = reg("W3");
    ASSERT_EQ(1, ValidateReg(&good));
    u32 sum = good.board + good.iBaseReg + good.type + good.iSharedId + good.iNum + good.iMax + good.iSiz + good.iOff +
              good.ChkSum;
    EXPECT_EQ(0u, sum);
    // Any one changed field breaks the check word.
    void (*changes[])(s_reg&) = {
        [](s_reg& r) { r.board ^= 1; },    [](s_reg& r) { r.iBaseReg ^= 1; }, [](s_reg& r) { r.type ^= 0x2000; },
        [](s_reg& r) { r.iSharedId ^= 1; }, [](s_reg& r) { r.iNum ^= 1; },    [](s_reg& r) { r.iMax += 1; },
        [](s_reg& r) { r.iSiz += 2; },      [](s_reg& r) { r.iOff += 2; },    [](s_reg& r) { r.ChkSum += 1; },
    };
    for (auto change : changes) {
        s_reg r = good;
        change(r);
        EXPECT_EQ(0, ValidateReg(&r));
    }
    // A check word of 0 is never valid, even when the fields add up.
    s_reg zero{};
    EXPECT_EQ(0, ValidateReg(&zero));
    s_reg copy;
    CopyReg(&good, &copy);
    EXPECT_EQ(0, std::memcmp(&good, &copy, sizeof copy));
    EXPECT_EQ(0, CompReg(&good, &copy));
    copy.board = 9;  // the board is not compared
    EXPECT_EQ(0, CompReg(&good, &copy));
    copy.iOff += 1;
    EXPECT_EQ(-1, CompReg(&good, &copy));
    EXPECT_EQ(0, ValidateReg(nullptr));
}

TEST_F(VarsReg, Resources) {
    const struct {
        const char* name;
        u32 want, num;
    } cases[] = {
        {"P12", 0, 12}, {"P", 0, 0},    {"P0", 0, 0},   {"PX", 0, 0},
        {"P[7]", 0, 7}, {"Q12", kErrResNotFound, 0},    {"P[x]", kErrResNotFound, 0},
        {"Pxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 0, 0}, {"Pxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", kErrResNotFound, 0},
    };
    for (const auto& c : cases) {
        s_res r;
        ClearRes(&r);
        EXPECT_EQ(c.want, get_res_by_name(c.name, &r)) << c.name;
        if (c.want != 0) continue;
        EXPECT_EQ(c.num, r.iNum) << c.name;
        EXPECT_EQ(512, r.type);
        EXPECT_EQ(1, ValidateRes(&r)) << c.name;
    }
    s_res r;
    ASSERT_EQ(0u, get_res_by_name("P12", &r));
    s_res c;
    ClearRes(&c);
    EXPECT_EQ(0, ValidateRes(&c));
    EXPECT_EQ(&c, CopyRes(&r, &c));
    EXPECT_EQ(1, ValidateRes(&c));
    c.iNum = 13;
    EXPECT_EQ(0, ValidateRes(&c));
}

TEST(VarsIndex, GetVarNumberTable) {
    const struct {
        const char* name;
        int result;
        u32 num;
        const char* cut;
    } cases[] = {
        {"X12", 0, 12, "X"},        {"X[12]", 0, 12, "X"},      {"a.b[2].c", 0, 0, "a.b[2].c"},
        {"a.b[2].c3", 0, 3, "a.b[2].c"}, {"", 0, 0, ""},         {"123", 0, 123, ""},
        {"x[a]", -1, 0, "x[a]"},    {"x]", -1, 0, "x]"},        {"X99999999999", -1, 0, "X99999999999"},
        {"X4294967295", 0, 4294967295u, "X"},
    };
    for (const auto& c : cases) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", c.name);
        u32 num = 77;
        EXPECT_EQ(c.result, GetVarNumber(buf, &num, 0)) << c.name;
        EXPECT_STREQ(c.name, buf);
        if (c.result == 0) {
            EXPECT_EQ(c.num, num) << c.name;
        }
        EXPECT_EQ(c.result, GetVarNumber(buf, &num, 1)) << c.name;
        EXPECT_STREQ(c.cut, buf) << c.name;
    }
    EXPECT_TRUE(IsIO("IW12"));
    EXPECT_TRUE(IsIO("QW3"));
    EXPECT_FALSE(IsIO("IWx"));
    EXPECT_FALSE(IsIO("IX1"));
    EXPECT_FALSE(IsIO("W1"));
    EXPECT_FALSE(IsIO(nullptr));
}

}  // namespace
