// What the PLC runtime asks while it compiles: symbol information (offsets,
// directions of I/O words and read-only variables, whole arrays, the writers
// of checksummed and retained variables), path information, the binding
// table (every name bound to its function, short names), the writers (image
// and area, set and reset on each one's own old value, the checksum update,
// refused sizes and out-of-area elements writing nothing) and the bases.
#include "PlcRfshFixture.h"
#include "RegTable.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <set>

namespace {

using plctest::PlcTest;
using plctest::Var;

// Owns the writer names that _PlcGetSymInfo hands back as malloc'ed strings: the destructor frees
// them when the scope ends, also when a loop body leaves through continue or a failed ASSERT.
struct InfoGuard {
    // Zero-initialised so that the three names are null if a refused call leaves them unset; free
    // on a null pointer does nothing.
    s_info i{};
    ~InfoGuard() {
        std::free(i.DirectWriteFunc);
        std::free(i.DirectSetFunc);
        std::free(i.DirectResetFunc);
    }
};

std::string str(const char* s) { return s ? s : "(null)"; }

TEST_F(PlcTest, SymbolInformation) {
    // One symbol, the flags passed with it and the expected answer. The defaults let a refused
    // symbol be written as name, flags and code alone, since its other fields are not compared.
    struct Case {
        const char* symbol;
        u32 flags;
        u32 code;
        long off = 0;
        long size = 0;
        int baseReg = 0;
        int direction = 0;
        int arrayFlag = 0;
        long maxIndex = 0;
        const char* write = nullptr;
        const char* set = nullptr;
        const char* reset = nullptr;
    };
    // Offsets come from the loaded definition, so the rows stay right when the layout of the
    // fixture changes. Element offsets are derived from them: W has 2-byte elements, so W[3] is
    // expected at w + 3 * 2 = w + 6.
    const long c = var("C").off, ck2 = var("CK2").off, d = var("D").off, w = var("W").off;
    // The two %D rows differ only in flags: with 1 the retain writer is named, with 0 no writer
    // is, while %C gets its checksum writers even with 0. A double has a write function but no set
    // or reset. %W as a whole sets the array flag, and a single element clears it but still
    // reports the highest index, 7. %pos and %flags are members reached through base register 3,
    // so their offsets 0 and 8 count from that base, whereas the full path %a[1].b[1].v resolves
    // to a plain offset with register 0.
    const Case cases[] = {
        {"%C", 0, 0, c, 4, 0, 0, 0, 0, "__PlcWriteCheckSumVal@24", "__PlcSetCheckSumVal@24", "__PlcResetCheckSumVal@24"},
        {"%CK2", 0, 0, ck2, 4, 0, 0, 0, 3, "__PlcWriteCheckSumVal@24", "__PlcSetCheckSumVal@24",
         "__PlcResetCheckSumVal@24"},
        {"%D", 1, 0, d, 8, 0, 0, 0, 0, "__PlcWriteRetainDouble@28", nullptr, nullptr},
        {"%D", 0, 0, d, 8, 0, 0, 0, 0, nullptr, nullptr, nullptr},
        {"%RA", 1, 0, var("RA").off, 4, 0, 0, 0, 0, "__PlcWriteRetainVal@24", "__PlcSetRetainVal@24",
         "__PlcResetRetainVal@24"},
        {"%W", 0, 0, w, 2, 0, 0, 1, 7, nullptr, nullptr, nullptr},
        {"%W3", 0, 0, w + 6, 2, 0, 0, 0, 7, nullptr, nullptr, nullptr},
        {"%W[3]", 0, 0, w + 6, 2, 0, 0, 0, 7, nullptr, nullptr, nullptr},
        {"%IW12", 0, 0, var("IO12").off, 2, 0, 73, 0, 63, nullptr, nullptr, nullptr},
        {"%QW3", 0, 0, var("IO3").off, 2, 0, 81, 0, 63, nullptr, nullptr, nullptr},
        {"%IW5000", 0, 4106},
        {"%IW1x", 0, 4100},
        {"%sys", 0, 0, var("sys").off, 4, 0, 73, 0, 0, nullptr, nullptr, nullptr},
        {"%nr", 0, 4105},
        {"%nr1", 0, 4105},
        {"C", 0, 4106},
        {"%", 0, 4100},
        {"%nosuch", 0, 4106},
        {"%big", 0, 4101},
        {"%pos", 0, 0, 0, 8, 3, 0, 0, 0, nullptr, nullptr, nullptr},
        {"%flags", 0, 0, 8, 4, 3, 0, 0, 0, nullptr, nullptr, nullptr},
        {"%a[1].b[1].v", 0, 0, var("a1.b1.v").off, 4, 0, 0, 0, 0, nullptr, nullptr, nullptr},
        {"%mach.axis", 0, 4101},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.symbol);
        InfoGuard g;
        // A marker value that a refused call must leave alone. On success it has to be
        // overwritten, even where the right offset is 0, as for %pos.
        g.i.iOff = 12345;
        // Fatal on a wrong code, because the field checks below would then compare values that
        // were not filled in.
        ASSERT_EQ(k.code, _PlcGetSymInfo(k.symbol, &g.i, k.flags));
        if (k.code != 0) {
            EXPECT_EQ(12345, g.i.iOff) << "left as it was";
            continue;
        }
        EXPECT_EQ(k.off, g.i.iOff);
        EXPECT_EQ(k.size, g.i.iSize);
        EXPECT_EQ(k.baseReg, g.i.iBaseReg);
        EXPECT_EQ(k.direction, g.i.iRfshDirection);
        EXPECT_EQ(k.arrayFlag, g.i.iArrayFlag);
        EXPECT_EQ(k.maxIndex, g.i.iArrayMaxOff);
        // Expected null for each symbol that resolves here, which is also why InfoGuard has no
        // free for it.
        EXPECT_EQ(nullptr, g.i.DirectReadFunc);
        EXPECT_EQ(str(k.write), str(g.i.DirectWriteFunc));
        EXPECT_EQ(str(k.set), str(g.i.DirectSetFunc));
        EXPECT_EQ(str(k.reset), str(g.i.DirectResetFunc));
        // The first three parameters repeat offset, size and base register, in the order in which
        // the writers take them as their leading arguments. For %D with flags 1 they are d, 8 and
        // 0; a symbol without a writer leaves them at 0.
        EXPECT_EQ(k.write ? k.off : 0, g.i.LPar1);
        EXPECT_EQ(k.write ? k.size : 0, g.i.LPar2);
        EXPECT_EQ(k.write ? k.baseReg : 0, g.i.LPar3);
        // The OR is 0 only if all three remaining parameters are 0.
        EXPECT_EQ(0, g.i.LPar4 | g.i.LPar5 | g.i.LPar6);
    }
    // A known symbol with nowhere to put the answer gives 4101. With both arguments null the
    // result is 4106, so the missing name takes precedence over the missing result.
    EXPECT_EQ(4101u, _PlcGetSymInfo("%C", nullptr, 0));
    EXPECT_EQ(4106u, _PlcGetSymInfo(nullptr, nullptr, 0));
    InfoGuard longName;
    // A name of 401 characters has to be refused like an unknown one.
    EXPECT_EQ(4106u, _PlcGetSymInfo(("%" + std::string(400, 'a')).c_str(), &longName.i, 0));
}

TEST_F(PlcTest, PathInformation) {
    EXPECT_EQ(6u, _PlcGetMaxRegs());  // five path registers and the top level
    // A path with the start of the two lists it must produce. Both lists end in -1, and the
    // vectors include that terminator.
    struct Case {
        const char* path;
        u32 code;
        std::vector<long> regs, bases;
    };
    const long a = var("a").off, mach = var("mach").off;
    // The register list holds groups of four, the deepest component first: register, offset,
    // element size, highest index. For %a[2].b[1] that is register 5 with 1 * 8 = 8, then register
    // 4 with a + 2 * 20 = a + 40. A path that begins lower down, such as %b[1], yields only its
    // own group. Leaving out the last index means element 0, so %a[2].b has offset 0 in register
    // 5. The highest index is inclusive: a[3] exceeds 2 and b[2] exceeds 1, hence 4097.
    const Case cases[] = {
        // 'a' is register 4, 'a.b' register 5: b[1] lies 8 bytes into a (B strides 8).
        {"%a[2].b[1]", 0, {5, 8, 8, 1, 4, a + 40, 20, 2, -1}, {4, 1, 4, 5, 2, 4, 5, -1}},
        {"%a2.b1", 0, {5, 8, 8, 1, 4, a + 40, 20, 2, -1}, {4, 1, 4, 5, 2, 4, 5, -1}},
        {"%a[2].b", 0, {5, 0, 8, 1, 4, a + 40, 20, 2, -1}, {4, 1, 4, 5, 2, 4, 5, -1}},
        {"%mach.axis[3]", 0, {3, 48, 16, 3, 2, mach, 62, 0, -1}, {2, 1, 2, 3, 2, 2, 3, -1}},
        {"%axis[2]", 0, {3, 32, 16, 3, -1}, {3, 2, 2, 3, -1}},
        {"%b[1]", 0, {5, 8, 8, 1, -1}, {5, 2, 4, 5, -1}},
        {"%a[3].b[0]", 4097, {}, {}},
        {"%a[0].b[2]", 4097, {}, {}},
        {"%x.b", 4106, {}, {}},
        {"%xb", 4106, {}, {}},  // whole components only: 'xb' is not 'b'
        {"a[1]", 4106, {}, {}},
        {"%", 4106, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Filled with 77, which no expected list contains, so an entry or terminator that was not
        // written shows up in the comparison.
        std::vector<long> regs(64, 77), bases(128, 77);
        ASSERT_EQ(c.code, _PlcPathInfo(c.path, regs.data(), bases.data()));
        if (c.code != 0) continue;
        // Cut to the expected length, since whatever lies behind the -1 is not part of the answer.
        regs.resize(c.regs.size());
        bases.resize(c.bases.size());
        EXPECT_EQ(c.regs, regs);
        EXPECT_EQ(c.bases, bases);
    }
}

TEST_F(PlcTest, AmbiguousPaths) {
    // Loads a small definition in place of the fixture's, in which u and v are both of type B. A
    // bare p or x could then belong to either variable, and only a path that starts at u settles
    // which one is meant.
    ASSERT_EQ(0u, _PlcInitCom(writeDef("amb.def",
                                       "typedef struct { byte x; } A;\ntypedef struct { A p; } B;\nB u; B v;\nword IO[4];\n")
                                  .c_str(),
                              nullptr));
    long regs[16], bases[64];
    EXPECT_EQ(4120u, _PlcPathInfo("%p", regs, bases));
    EXPECT_EQ(0u, _PlcPathInfo("%u.p", regs, bases));
    InfoGuard g;
    EXPECT_EQ(4120u, _PlcGetSymInfo("%x", &g.i, 0));
    EXPECT_EQ(0u, _PlcGetSymInfo("%u.p.x", &g.i, 0));
}

// The binding table as the PLC runtime knows it: every name, each bound to
// the function it names.
TEST_F(PlcTest, BindingTableBindsEveryName) {
    // Kept in the order of the table itself, because the rows are compared by index below. The
    // addresses are cast to void* so that differing signatures fit one list. Not each row is a
    // function: _BaseRegsSlow and _BaseRegsFast are the register tables that the base register
    // test below writes to.
    const std::vector<std::pair<const char*, void*>> want = {
        {"__PlcGetMaxRegs@0", reinterpret_cast<void*>(&_PlcGetMaxRegs)},
        {"__PlcWriteCheckSumVal@24", reinterpret_cast<void*>(&_PlcWriteCheckSumVal)},
        {"__PlcWriteCheckSumDouble@28", reinterpret_cast<void*>(&_PlcWriteCheckSumDouble)},
        {"__PlcSetCheckSumVal@24", reinterpret_cast<void*>(&_PlcSetCheckSumVal)},
        {"__PlcResetCheckSumVal@24", reinterpret_cast<void*>(&_PlcResetCheckSumVal)},
        {"__PlcWriteRetainVal@24", reinterpret_cast<void*>(&_PlcWriteRetainVal)},
        {"__PlcWriteRetainDouble@28", reinterpret_cast<void*>(&_PlcWriteRetainDouble)},
        {"__PlcSetRetainVal@24", reinterpret_cast<void*>(&_PlcSetRetainVal)},
        {"__PlcResetRetainVal@24", reinterpret_cast<void*>(&_PlcResetRetainVal)},
        {"__GetBaseAddr@8", reinterpret_cast<void*>(&_GetBaseAddr)},
        {"__PlcGetRegByName@8", reinterpret_cast<void*>(&_PlcGetRegByName)},
        {"_get_reg_by_name@8", reinterpret_cast<void*>(&get_reg_by_name)},
        {"__PlcDeclareRfshList@16", reinterpret_cast<void*>(&_PlcDeclareRfshList)},
        {"__PlcWriteRegByte@16", reinterpret_cast<void*>(&_PlcWriteRegByte)},
        {"__PlcWriteRegWord@16", reinterpret_cast<void*>(&_PlcWriteRegWord)},
        {"__PlcWriteRegDword@16", reinterpret_cast<void*>(&_PlcWriteRegDword)},
        {"__PlcWriteRegByteBit@20", reinterpret_cast<void*>(&_PlcWriteRegByteBit)},
        {"__PlcWriteRegWordBit@20", reinterpret_cast<void*>(&_PlcWriteRegWordBit)},
        {"__PlcWriteRegDwordBit@20", reinterpret_cast<void*>(&_PlcWriteRegDwordBit)},
        {"__PlcReadRegByte@16", reinterpret_cast<void*>(&_PlcReadRegByte)},
        {"__PlcReadRegWord@16", reinterpret_cast<void*>(&_PlcReadRegWord)},
        {"__PlcReadRegDword@16", reinterpret_cast<void*>(&_PlcReadRegDword)},
        {"__PlcTestRegBit@20", reinterpret_cast<void*>(&_PlcTestRegBit)},
        {"__PlcDriveRegBit@20", reinterpret_cast<void*>(&_PlcDriveRegBit)},
        {"_PathRegsSlow", reinterpret_cast<void*>(&_PathRegsSlow)},
        {"_PathRegsFast", reinterpret_cast<void*>(&_PathRegsFast)},
        {"_BaseRegsSlow", reinterpret_cast<void*>(&_BaseRegsSlow)},
        {"_BaseRegsFast", reinterpret_cast<void*>(&_BaseRegsFast)},
        {"_read_regstring@20", reinterpret_cast<void*>(&read_regstring)},
        {"_read_regbyte@12", reinterpret_cast<void*>(&read_regbyte)},
        {"_read_regword@12", reinterpret_cast<void*>(&read_regword)},
        {"_read_regdword@12", reinterpret_cast<void*>(&read_regdword)},
        {"_read_regdouble@12", reinterpret_cast<void*>(&read_regdouble)},
        {"_write_regstring@20", reinterpret_cast<void*>(&write_regstring)},
        {"_write_regbyte@12", reinterpret_cast<void*>(&write_regbyte)},
        {"_write_regword@12", reinterpret_cast<void*>(&write_regword)},
        {"_write_regdword@12", reinterpret_cast<void*>(&write_regdword)},
        {"_write_regdouble@16", reinterpret_cast<void*>(&write_regdouble)},
        {"_write_regbyte_bit@16", reinterpret_cast<void*>(&write_regbyte_bit)},
        {"_write_regword_bit@16", reinterpret_cast<void*>(&write_regword_bit)},
        {"_write_regdword_bit@16", reinterpret_cast<void*>(&write_regdword_bit)},
        {"_test_reg_bit@16", reinterpret_cast<void*>(&test_reg_bit)},
        {"_drive_reg_bit@16", reinterpret_cast<void*>(&drive_reg_bit)},
        {"_ConvToAbsoluteReg", reinterpret_cast<void*>(&ConvToAbsoluteReg)},
        {"_read_cpxregstring", reinterpret_cast<void*>(&read_cpxregstring)},
        {"_read_cpxregbyte", reinterpret_cast<void*>(&read_cpxregbyte)},
        {"_read_cpxregword", reinterpret_cast<void*>(&read_cpxregword)},
        {"_read_cpxregdword", reinterpret_cast<void*>(&read_cpxregdword)},
        {"_read_cpxregdouble", reinterpret_cast<void*>(&read_cpxregdouble)},
        {"_write_cpxregstring", reinterpret_cast<void*>(&write_cpxregstring)},
        {"_write_cpxregbyte", reinterpret_cast<void*>(&write_cpxregbyte)},
        {"_write_cpxregword", reinterpret_cast<void*>(&write_cpxregword)},
        {"_write_cpxregdword", reinterpret_cast<void*>(&write_cpxregdword)},
        {"_write_cpxregdouble", reinterpret_cast<void*>(&write_cpxregdouble)},
        {"_write_cpxregbyte_bit", reinterpret_cast<void*>(&write_cpxregbyte_bit)},
        {"_write_cpxregword_bit", reinterpret_cast<void*>(&write_cpxregword_bit)},
        {"_write_cpxregdword_bit", reinterpret_cast<void*>(&write_cpxregdword_bit)},
        {"_test_cpxreg_bit", reinterpret_cast<void*>(&test_cpxreg_bit)},
        {"_drive_cpxreg_bit", reinterpret_cast<void*>(&drive_cpxreg_bit)},
        {"_WriteSysErr@12", reinterpret_cast<void*>(&WriteSysErr)},
        {"_InitCOM", reinterpret_cast<void*>(&InitCOM)},
        {"_InitExtCOM", reinterpret_cast<void*>(&InitExtCOM)},
        {"_ResetCOM", reinterpret_cast<void*>(&ResetCOM)},
        {"_CloseCOM", reinterpret_cast<void*>(&CloseCOM)},
        {"_ReceiveChar", reinterpret_cast<void*>(&ReceiveChar)},
        {"_NoSuspendReceiveChar", reinterpret_cast<void*>(&NoSuspendReceiveChar)},
        {"_TransmitChar", reinterpret_cast<void*>(&TransmitChar)},
    };
    // Both counts must be fatal checks, as the loop indexes want with the table's own count and
    // would run past its end if the two differed. A new binding needs a new row here and all three
    // numbers raised.
    ASSERT_EQ(67u, want.size());
    u32 count = 0;
    const PlcBinding* rows = plcBindingTable(&count);
    ASSERT_EQ(67u, count);
    std::set<std::string> names;
    for (u32 i = 0; i < count; ++i) {
        EXPECT_EQ(std::string(want[i].first), rows[i].name) << i;
        names.insert(rows[i].name);
    }
    // A set drops duplicates, so 67 entries prove that no name occurs twice and a lookup by name
    // has one possible result.
    EXPECT_EQ(67u, names.size());
    for (const auto& [name, address] : want) {
        const int len = static_cast<int>(std::strlen(name));
        // Leaves out _InitCOM, which has exactly 8 characters and is found under looser length
        // rules.
        if (len <= 8) continue;  // short names below
        EXPECT_EQ(address, _PlcGetComFunctionAddress(name, len)) << name;
        // The length is an upper bound on the name, so the lookup has to stop at the terminator
        // instead of comparing 200 characters.
        EXPECT_EQ(address, _PlcGetComFunctionAddress(name, 200)) << name << " with a long buffer";
        EXPECT_EQ(nullptr, _PlcGetComFunctionAddress(name, len - 1)) << name << " cut";
    }
}

TEST_F(PlcTest, BindingTableShortNames) {
    void* initCom = reinterpret_cast<void*>(&InitCOM);
    // A name as passed by the caller, the length given with it and the address expected back, null
    // when nothing matches.
    struct Case {
        const char* name;
        int len;
        void* want;
    };
    // _InitCOM is found with length 0 and with its first 8 characters followed by something else,
    // but not when cut to 7. _ResetCOM and _CloseCOM have 9 characters, so a length of 8 cuts them
    // and they must not match. Empty and null names give null instead of a match or a crash.
    const Case cases[] = {
        {"_InitCOM", 8, initCom},
        {"_InitCOMX", 8, initCom},  // compared on 8 characters
        {"_InitCOM", 0, initCom},
        {"_InitCO", 7, nullptr},
        {"_InitCOM", 9, initCom},  // the whole name within 9
        {"_ResetCOM", 8, nullptr},
        {"_CloseCOM", 9, reinterpret_cast<void*>(&CloseCOM)},
        {"_CloseCOM", 8, nullptr},
        {"__PlcGetMaxRegs@0", 17, reinterpret_cast<void*>(&_PlcGetMaxRegs)},
        {"__PlcGetMaxRegs@0x", 17, reinterpret_cast<void*>(&_PlcGetMaxRegs)},  // Len bounds the name
        {"_PathRegsSlow", 13, reinterpret_cast<void*>(&_PathRegsSlow)},
        {"__PlcReadRegDouble@16", 21, nullptr},  // not in the table
        {"_read_regbuffer@16", 18, nullptr},
        {"", 20, nullptr},
        {nullptr, 20, nullptr},
    };
    // The name goes through str because one row has a null name, which must not reach the message
    // as a raw pointer.
    for (const Case& c : cases)
        EXPECT_EQ(c.want, _PlcGetComFunctionAddress(c.name, c.len)) << str(c.name) << " " << c.len;
}

// ---- writers -------------------------------------------------------------------------------

TEST_F(PlcTest, WritersStoreImageAndAreaWithTheirAttributes) {
    proms.cram_compact = 0;
    const long c = var("C").off, ra = var("RA").off, d = var("D").off, nr = var("nr").off;
    // Reads the copy in the area, and the next lambda the one in the image. Using memcpy avoids
    // any demand on the alignment of the offset.
    auto a32 = [&](long off) { u32 v; std::memcpy(&v, area0() + off, 4); return v; };
    auto i32v = [&](long off) { u32 v; std::memcpy(&v, image() + off, 4); return v; };
    auto count = [] { return gProc.PRam->ChksumWriteCount; };
    u32 n = count();
    // The arguments are offset, size, base register, type, index and value. Base register 0 makes
    // the offset count from the start of the stores.
    ASSERT_EQ(0u, _PlcWriteCheckSumVal(c, 4, 0, 0, 0, 0x12345678));
    EXPECT_EQ(0x12345678u, a32(c));
    EXPECT_EQ(0x12345678u, i32v(c));
    // Only growth is required, so the test does not depend on how many checksum writes one store
    // causes.
    EXPECT_GT(count(), n) << "the checksum follows";
    // Set and reset use each store's own old value.
    const u32 img = 0x0F00, ar = 0x00F0;
    // The two stores are made different on purpose. Setting bit 0 must give 0x0F01 in the image
    // and 0x00F1 in the area; reading one old value and storing the result in both would make them
    // equal.
    std::memcpy(image() + ra, &img, 4);
    std::memcpy(area0() + ra, &ar, 4);
    n = count();
    ASSERT_EQ(0u, _PlcSetRetainVal(ra, 4, 0, 0, 0, 0x1));
    EXPECT_EQ(0x0F01u, i32v(ra));
    EXPECT_EQ(0x00F1u, a32(ra));
    // The mask 0x101 clears bits 0 and 8. The image goes from 0x0F01 to 0x0E00, while the area,
    // where bit 8 was already clear, goes from 0x00F1 to 0x00F0.
    ASSERT_EQ(0u, _PlcResetRetainVal(ra, 4, 0, 0, 0, 0x101));
    EXPECT_EQ(0x0E00u, i32v(ra));
    EXPECT_EQ(0x00F0u, a32(ra));
    // The index counts in units of the size, so index 1 with size 2 starts at byte 2. On a
    // little-endian machine that is the upper half of the 32-bit value: 0x000000F0 becomes
    // 0xBEEF00F0.
    ASSERT_EQ(0u, _PlcWriteRetainVal(ra, 2, 0, 0, 1, 0xBEEF));  // the word after the first
    EXPECT_EQ(0xBEEF00F0u, a32(ra));
    // The count was taken before the set, so this covers the set, the reset and the write above
    // together.
    EXPECT_EQ(n, count()) << "retained only: no checksum update";
    // Byte 3 is the top byte of 0x12345678; 0x12 with bit 7 set is 0x92, and the reset brings it
    // back to 0x12.
    ASSERT_EQ(0u, _PlcSetCheckSumVal(c, 1, 0, 0, 3, 0x80));
    EXPECT_EQ(0x92345678u, a32(c));
    ASSERT_EQ(0u, _PlcResetCheckSumVal(c, 1, 0, 0, 3, 0x80));
    EXPECT_EQ(0x12345678u, a32(c));
    // Doubles as one value.
    ASSERT_EQ(0u, _PlcWriteRetainDouble(d, 8, 0, 0, 0, -2.5));
    double x = 0;
    std::memcpy(&x, area0() + d, 8);
    EXPECT_EQ(-2.5, x);
    std::memcpy(&x, image() + d, 8);
    EXPECT_EQ(-2.5, x);
    // The same variable is accepted by the retain and the checksum writer: the writer called
    // decides the treatment, not the declaration of the variable at that offset.
    ASSERT_EQ(0u, _PlcWriteCheckSumDouble(d, 8, 0, 0, 0, 7.0));
    std::memcpy(&x, area0() + d, 8);
    EXPECT_EQ(7.0, x);
    // Beyond the image only area 0 changes.
    ASSERT_EQ(0u, _PlcWriteRetainVal(nr, 4, 0, 0, 1, 99));
    // Index 1 with size 4 lands at nr + 4. _PlcGetSymInfo refuses this variable with 4105, yet the
    // writer still accepts its offset.
    EXPECT_EQ(99u, a32(nr + 4));
}

TEST_F(PlcTest, WritersFollowTheTasksBaseRegisters) {
    const Var w = var("w");  // member of A, through register 4 ('a')
    // Fatal, because the test redirects entry 4 of the tables and would show nothing if w were
    // reached through another register.
    ASSERT_EQ(4, w.baseReg);
    const long a = var("a").off;
    // The tables are shared by everything in the process, so the old entries are kept and put back
    // before the results are checked.
    const u32 savedSlow = _BaseRegsSlow[4], savedFast = _BaseRegsFast[4];
    // An element of a takes 20 bytes, so the slow table now points at a[1] and the fast one at
    // a[2]. The same offset w.off then reaches a1.w or a2.w depending on the type argument.
    _BaseRegsSlow[4] = static_cast<u32>(a + 20);
    _BaseRegsFast[4] = static_cast<u32>(a + 40);
    ASSERT_EQ(0u, _PlcWriteRetainVal(w.off, 4, 4, 0, 0, 0x1111));
    ASSERT_EQ(0u, _PlcWriteRetainVal(w.off, 4, 4, 1, 0, 0x2222));
    ASSERT_EQ(0u, _PlcWriteRetainVal(w.off, 4, 4, 5, 0, 0x3333));  // any type but 0 is fast here
    _BaseRegsSlow[4] = savedSlow;
    _BaseRegsFast[4] = savedFast;
    u32 v1, v2;
    std::memcpy(&v1, area0() + var("a1.w").off, 4);
    std::memcpy(&v2, area0() + var("a2.w").off, 4);
    // Still 0x1111, so neither type 1 nor type 5 went through the slow table. The third write
    // lands on top of the second, which leaves 0x3333 in a2.w.
    EXPECT_EQ(0x1111u, v1);
    EXPECT_EQ(0x3333u, v2);
}

TEST_F(PlcTest, WritersRefuseBadSizesAndElementsOutsideTheArea) {
    const long c = var("C").off;
    const long area = static_cast<long>(areaBytes());
    // The call is stored as a function object and runs only in the loop below, after both stores
    // have been copied.
    struct Case {
        const char* what;
        std::function<u32()> call;
        u32 code;
    };
    // A size the writer cannot handle gives 4101, a place it cannot reach gives 4105. The limit is
    // exact: 4 bytes at area - 2 would end 2 bytes outside and are refused, while 4 bytes at area
    // - 4 end with the area and are accepted.
    const Case cases[] = {
        {"size 3", [&] { return _PlcWriteCheckSumVal(c, 3, 0, 0, 0, 1); }, 4101},
        {"size 8 long", [&] { return _PlcWriteRetainVal(c, 8, 0, 0, 0, 1); }, 4101},
        {"size 0", [&] { return _PlcSetRetainVal(c, 0, 0, 0, 0, 1); }, 4101},
        {"double size 4", [&] { return _PlcWriteCheckSumDouble(c, 4, 0, 0, 0, 1.0); }, 4101},
        {"base register past the tables", [&] { return _PlcWriteRetainVal(c, 4, 6, 0, 0, 1); }, 4105},
        {"negative base register", [&] { return _PlcWriteRetainVal(c, 4, -1, 0, 0, 1); }, 4105},
        {"negative index", [&] { return _PlcWriteRetainVal(c, 4, 0, 0, -1, 1); }, 4105},
        {"negative offset", [&] { return _PlcWriteCheckSumVal(-4, 4, 0, 0, 0, 1); }, 4105},
        {"element past the area", [&] { return _PlcWriteRetainVal(area - 2, 4, 0, 0, 0, 1); }, 4105},
        {"index past the area", [&] { return _PlcResetRetainVal(c, 4, 0, 0, area, 1); }, 4105},
        {"huge index", [&] { return _PlcWriteRetainDouble(0, 8, 0, 0, 0x7FFFFFFFFFFFFFFL, 1.0); }, 4105},
        {"last element fits", [&] { return _PlcWriteRetainVal(area - 4, 4, 0, 0, 0, 0); }, 0},
    };
    std::vector<u8> before(area0(), area0() + areaBytes());
    std::vector<u8> imageBefore(image(), image() + imageBytes());
    for (const Case& k : cases) EXPECT_EQ(k.code, k.call()) << k.what;
    // The accepted last row writes 0 and must not disturb this comparison, so it relies on the
    // last four bytes of the area being 0 already. Another accepted row would likewise have to
    // write what is there.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), area0())) << "nothing written";
    EXPECT_TRUE(std::equal(imageBefore.begin(), imageBefore.end(), image()));
}

TEST_F(PlcTest, BaseAddressesAndStartUp) {
    long img = 0, area = 0;
    // The image address comes back twice, as the return value and through the first pointer; the
    // area address comes only through the second.
    EXPECT_EQ(reinterpret_cast<long>(image()), _GetBaseAddr(&img, &area));
    EXPECT_EQ(reinterpret_cast<long>(image()), img);
    EXPECT_EQ(reinterpret_cast<long>(area0()), area);
    EXPECT_EQ(4115u, _PlcInitCom(nullptr, nullptr));
    EXPECT_NE(0u, _PlcInitCom((env_->root() + "/missing.def").c_str(), nullptr));
    // Called directly, the loader reports the missing table file. The last check passes the same
    // file to _PlcInitCom, which must succeed all the same.
    EXPECT_EQ(4116u, VbInitIO((env_->root() + "/missing.io").c_str()));
    // A missing table file is not the start-up's result.
    EXPECT_EQ(0u, _PlcInitCom(varstest::fixture("plc.def").c_str(), (env_->root() + "/missing.io").c_str()));
}

// The PLC runtime loads the shared library: every call it binds or calls is
// exported under its own name.
TEST(PlcExports, InTheSharedLibrary) {
    std::set<std::string> defined;
    // Reads the dynamic symbol table, which is what a loader can find at run time. Symbols that
    // are merely used by the library are filtered out.
    const std::string cmd = std::string("nm -D --defined-only ") + NX_COM_LIBRARY;
    // pclose is the deleter, so the pipe is closed on each way out, including a failed ASSERT.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(p);
    char line[512];
    while (std::fgets(line, sizeof line, p.get())) {
        char addr[64], kind[8], name[400];
        // The widths are one below the buffer sizes to leave room for the terminator. Lines
        // without all three fields are skipped.
        if (std::sscanf(line, "%63s %7s %399s", addr, kind, name) == 3) defined.insert(name);
    }
    // popen succeeds once the shell has started, even if nm then fails, so an empty result is
    // caught here before it turns into a failure for each name.
    ASSERT_FALSE(defined.empty());
    // The names are compared as plain text, so a function exported with C++ name mangling counts
    // as not exported.
    for (const char* name :
         {"_PlcStartRfshDeclaration", "_PlcFreeRfshDeclaration", "_PlcSetRegRfsh", "_PlcDeclareRfshList",
          "_PlcSetRetainRfsh", "_PlcStopRfshDeclaration", "InitPlcRetainHeap", "_PlcRfshRegRead", "_PlcRfshRegWrite",
          "_PlcRfshRetainAddress", "_PlcInitCom", "VbInitIO", "_PlcGetComFunctionAddress", "_PlcGetSymInfo",
          "_PlcPathInfo", "_PlcGetMaxRegs", "_GetBaseAddr", "_PlcWriteCheckSumVal", "_PlcSetCheckSumVal",
          "_PlcResetCheckSumVal", "_PlcWriteRetainVal", "_PlcSetRetainVal", "_PlcResetRetainVal",
          "_PlcWriteCheckSumDouble", "_PlcWriteRetainDouble"})
        EXPECT_TRUE(defined.count(name)) << "not exported: " << name;
}

}  // namespace
