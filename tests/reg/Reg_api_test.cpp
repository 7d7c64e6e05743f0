// The register calls over a real installed definition: the check order of
// every user call, strings clipped at the variable and at a path member,
// multi calls with a bad entry in the middle, checksummed writes against a
// full recomputation, structure paths (fold, refusals, a double after seven
// arguments), the RF_ names, the PLC slow and fast calls with the image, the
// remote route through a recording fake, the export list of the built
// library, and two processes sharing a variable.
#include "RegMemModel.h"
#include "RegRemote.h"
#include "RegTable.h"
#include "VarsFixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace {

using varstest::fixture;
using varstest::runNxreg;

// Exercises the register calls inside the test process against a definition that is really
// installed and mapped, and compares return codes with the raw bytes of area 0. A test gets its
// descriptors by name through reg(), sometimes alters a copy, makes the call and then looks at the
// mapped area, the PLC image or a recorded list of remote calls. The process-wide route settings
// and the thread's sync channel are shared state that some tests change, so TearDown puts them
// back before the base fixture shuts down.
class RegApi : public varstest::VarsTest {
protected:
    void SetUp() override {
        VarsTest::SetUp();
        ASSERT_EQ(0u, start(fixture("mach.def")));
        ASSERT_NE(nullptr, gProc.prfsh_cram[0]);
        savedRemote_ = regRemoteOps();
    }
    void TearDown() override {
        // Done here and not at the end of the tests, because a failing ASSERT leaves a test early
        // and would otherwise hand its remote route to the next one.
        regSetRemoteOps(&savedRemote_);
        gProc.PrivateCOM_ComunicationChannel = 0;
        threadState().hTlsComSync = kDefaultSyncChannel;
        VarsTest::TearDown();
    }
    RegRemoteOps savedRemote_{};
    // Address of an element in the mapped view. It holds only for absolute descriptors of a mapped
    // area, since the offset of a relative one counts from its parent.
    u8* at(const s_reg& r, u32 index = 0) { return gProc.prfsh_cram[r.iSharedId] + r.iOff + index * r.iSiz; }
};

// ---- check order ----------------------------------------------------------------------

TEST_F(RegApi, CheckOrderTable) {
    const s_reg d = reg("D");      // dword[8]
    const s_reg txt = reg("txt");  // string[4]
    const s_reg sys = reg("sys");  // read-only
    using Mut = std::function<void(s_reg&)>;
    using Call = std::function<u32(s_reg*, u16)>;
    u32 v32 = 0;
    u8 v8 = 0;
    u16 n = 0;
    char buf[64] = {};
    u32 arr[8] = {};
    // A row copies a good descriptor, spoils it with `change` and names the code expected. 4101
    // refuses the kind or size, 4105 the range, 4113 a read-only target and 4148 the area. Rows
    // with two faults at once fix the order of the checks: a relative dword read at index 8 must
    // give 4101, not 4105.
    struct Case {
        const char* what;
        s_reg base;
        Call call;
        Mut change;
        u16 index;
        u32 expected;
    };
    const Mut none = [](s_reg&) {};
    const Mut relative = [](s_reg& r) { r.type &= ~0x1000; };
    // Two faults in one: the read-only bit, and a last index of 0 that puts the row's index out of
    // range. Getting 4113 shows that the write protection is looked at first.
    const Mut roAndFar = [](s_reg& r) { r.type |= 0x0080; r.iMax = 0; };
    const Mut size2 = [](s_reg& r) { r.iSiz = 2; };
    const Mut size0 = [](s_reg& r) { r.iSiz = 0; };
    const Mut size9 = [](s_reg& r) { r.iSiz = 9; };
    const Mut area10 = [](s_reg& r) { r.iSharedId = 10; };
    const Mut area5 = [](s_reg& r) { r.iSharedId = 5; };  // not mapped
    // The index still fits the descriptor here, so only the check against the size of the area
    // itself can refuse it.
    const Mut pastEnd = [](s_reg& r) { r.iOff = 0x7FFFFFF0u; };
    const Mut notString = [](s_reg& r) { r.type &= ~0x8000; };
    u16 v16 = 0;
    // Viewing the dword variable as bytes makes the typed byte read acceptable, so index 7 passes
    // and the size check is seen from its good side.
    const Mut size1 = [](s_reg& r) { r.iSiz = 1; };
    const Call rd = [&](s_reg* r, u16 i) { return read_regdword(r, i, &v32); };
    const Call rd8 = [&](s_reg* r, u16 i) { return read_regbyte(r, i, &v8); };
    const Call rd16 = [&](s_reg* r, u16 i) { return read_regword(r, i, &v16); };
    const Call wr = [&](s_reg* r, u16 i) { return write_regdword(r, i, 7); };
    const Call wbit = [&](s_reg* r, u16 i) { return write_regdword_bit(r, i, 1, 1); };
    const Call tbit = [&](s_reg* r, u16 i) { return test_reg_bit(r, i, 1, &v8); };
    const Call dbit = [&](s_reg* r, u16 i) { return drive_reg_bit(r, i, 1, 1); };
    const Call rstr = [&](s_reg* r, u16 i) { return read_regstring(r, i, 4, &n, buf); };
    const Call wstr = [&](s_reg* r, u16 i) { return write_regstring(r, i, 4, &n, "abcd"); };
    const Call rbuf = [&](s_reg* r, u16 i) { return read_regbuffer(r, i, 2, arr); };
    const Call wbuf = [&](s_reg* r, u16 i) { return write_regbuffer(r, i, 2, arr); };
    // A count of 0 is refused as out of range even at index 0; it is not a successful empty read.
    const Call rbuf0 = [&](s_reg* r, u16 i) { return read_regbuffer(r, i, 0, arr); };
    const Case cases[] = {
        {"read", d, rd, none, 7, 0},
        {"read relative", d, rd, relative, 0, 4101},
        {"read index", d, rd, none, 8, 4105},
        {"read relative before index", d, rd, relative, 8, 4101},
        {"read size", d, rd, size2, 0, 4101},
        {"read index before size", d, rd, size2, 8, 4105},
        {"read area 10", d, rd, area10, 0, 4148},
        {"read area unmapped", d, rd, area5, 0, 4148},
        {"read past the area", d, rd, pastEnd, 0, 4105},
        {"byte read on a dword", d, rd8, none, 0, 4101},
        {"byte read of a byte", d, rd8, size1, 7, 0},
        {"byte read index before size", d, rd8, none, 8, 4105},
        {"word read relative before index", d, rd16, relative, 8, 4101},
        {"word read area unmapped", d, rd16, [](s_reg& r) { r.iSiz = 2; r.iSharedId = 5; }, 0, 4148},
        {"word read past the area", d, rd16, [](s_reg& r) { r.iSiz = 2; r.iOff = 0x7FFFFFF0u; }, 0, 4105},
        {"write", d, wr, none, 7, 0},
        {"write read-only first", d, wr, roAndFar, 5, 4113},
        {"write relative", d, wr, relative, 0, 4101},
        {"write index", d, wr, none, 8, 4105},
        {"write size", d, wr, size2, 0, 4101},
        {"write area 10", d, wr, area10, 0, 4148},
        {"sysinfo write", sys, wr, none, 0, 4113},
        {"bit write read-only", d, wbit, roAndFar, 3, 4113},
        {"bit write size", d, wbit, size2, 0, 4101},
        {"test size 9", d, tbit, size9, 0, 4101},
        {"test relative", d, tbit, relative, 9, 4101},
        {"test index", d, tbit, none, 9, 4105},
        {"test read-only is fine", sys, tbit, none, 0, 0},
        {"drive read-only", d, dbit, roAndFar, 9, 4113},
        {"drive size 8", d, dbit, [](s_reg& r) { r.iSiz = 8; }, 0, 4101},
        {"string read", txt, rstr, none, 0, 0},
        {"string read index", txt, rstr, none, 5, 4105},
        {"string read not string", txt, rstr, notString, 0, 4101},
        {"string read size", txt, rstr, size2, 0, 4101},
        {"string write read-only", txt, wstr, roAndFar, 9, 4113},
        {"string write not string", txt, wstr, notString, 0, 4101},
        {"string on a dword", d, rstr, none, 0, 4101},
        {"buffer read", d, rbuf, none, 6, 0},
        {"buffer read range", d, rbuf, none, 7, 4105},
        {"buffer count 0 wraps", d, rbuf0, none, 0, 4105},
        {"buffer size 9", d, rbuf, size9, 0, 4101},
        {"buffer size 0", d, rbuf, size0, 0, 4101},
        {"buffer size 3 below", d, rbuf, [](s_reg& r) { r.iSiz = 3; }, 0, 4101},
        {"buffer write read-only", d, wbuf, roAndFar, 7, 4113},
        {"buffer write area 10", d, wbuf, area10, 0, 4148},
    };
    for (const Case& c : cases) {
        s_reg r = c.base;
        c.change(r);
        // A refused call must leave memory alone. The copy covers the first 4096 bytes of area 0,
        // so that is as far as the comparison reaches. It is taken anew for each row because rows
        // that succeed do write.
        std::vector<u8> before(gProc.prfsh_cram[0], gProc.prfsh_cram[0] + 4096);
        EXPECT_EQ(c.expected, c.call(&r, c.index)) << c.what;
        if (c.expected != 0) {
            EXPECT_EQ(0, std::memcmp(before.data(), gProc.prfsh_cram[0], before.size())) << c.what << ": wrote";
        }
    }
    // A null descriptor counts as a wrong type, the same answer a relative one gets.
    EXPECT_EQ(kErrInvalidResourceType, read_regdword(nullptr, 0, &v32));
    EXPECT_EQ(kErrResNotFound, write_regdouble16(const_cast<s_reg*>(&d), 0, nullptr));
}

TEST_F(RegApi, TypedBitsAndBuffers) {
    s_reg b = reg("B"), w = reg("W"), d = reg("D"), r = reg("R");
    ASSERT_EQ(0u, write_regbyte(&b, 3, 0xA5));
    ASSERT_EQ(0u, write_regword(&w, 1, 0xBEEF));
    ASSERT_EQ(0u, write_regdword(&d, 2, 0xCAFEF00Du));
    ASSERT_EQ(0u, write_regdouble(&r, 1, 3.125));
    u8 vb = 0;
    u16 vw = 0;
    u32 vd = 0;
    double vr = 0;
    EXPECT_EQ(0u, read_regbyte(&b, 3, &vb));
    EXPECT_EQ(0u, read_regword(&w, 1, &vw));
    EXPECT_EQ(0u, read_regdword(&d, 2, &vd));
    EXPECT_EQ(0u, read_regdouble(&r, 1, &vr));
    EXPECT_EQ(0xA5, vb);
    EXPECT_EQ(0xBEEF, vw);
    EXPECT_EQ(0xCAFEF00Du, vd);
    EXPECT_EQ(3.125, vr);
    EXPECT_EQ(kErrInvalidResourceType, read_regword(&d, 0, &vw));
    EXPECT_EQ(0u, write_regword_bit(&w, 1, 0x0110, 0));
    EXPECT_EQ(0u, read_regword(&w, 1, &vw));
    EXPECT_EQ(0xBEEF & ~0x0110, vw);
    // Starts at 9, a value the call never gives, so that a test which forgot to store its result
    // would show.
    u8 bit = 9;
    EXPECT_EQ(0u, test_reg_bit(&w, 1, 0x000F, &bit));
    EXPECT_EQ(1, bit);
    EXPECT_EQ(0u, test_reg_bit(&w, 1, 0x0110, &bit));
    EXPECT_EQ(0, bit);
    // On a word the mask 0xFFFF000F becomes 0x000F, and those four bits are set in 0xBEEF.
    EXPECT_EQ(0u, test_reg_bit(&w, 1, 0xFFFF000Fu, &bit)) << "mask cut to the width";
    EXPECT_EQ(1, bit);
    const u32 src[3] = {1, 2, 3};
    // Three elements from index 5 end exactly at index 7, the last one of D.
    EXPECT_EQ(0u, write_regbuffer(&d, 5, 3, src));
    u32 out[3] = {};
    EXPECT_EQ(0u, read_regbuffer(&d, 5, 3, out));
    EXPECT_EQ(0, std::memcmp(src, out, sizeof src));
    s_reg src1 = reg("D"), dst = reg("D");
    EXPECT_EQ(0u, move_reg(&src1, 2, &dst, 0));
    EXPECT_EQ(0u, read_regdword(&d, 0, &vd));
    EXPECT_EQ(0xCAFEF00Du, vd);
    s_reg sys = reg("sys");
    // D to sys has matching access on the source side only; the read-only target must still refuse
    // it.
    EXPECT_EQ(kErrInvalidSharedWrite, move_reg(&d, 0, &sys, 0));
    EXPECT_EQ(kErrInvalidResourceType, move_reg(&w, 0, &d, 0)) << "sizes differ";
}

TEST_F(RegApi, DriveUpdatesTheImageToo) {
    s_reg b = reg("B");
    ASSERT_NE(nullptr, cram_image);
    // The image covers only the start of the area, so B has to lie below its limit before
    // cram_image may be indexed with B's offset.
    ASSERT_LT(b.iOff, gProc.PRam->MaxImageOffSet);
    // The last argument selects the action: 3 sets the bits in both area and image, 2 clears them
    // in both, and 0 clears them in the area alone. From 0x81, clearing 0x01 leaves 0x80 in both;
    // clearing 0x80 with 0 then leaves the image at 0x80 and the area at 0.
    EXPECT_EQ(0u, drive_reg_bit(&b, 0, 0x81, 3));
    EXPECT_EQ(0x81, cram_image[b.iOff]);
    EXPECT_EQ(0x81, *at(b));
    EXPECT_EQ(0u, drive_reg_bit(&b, 0, 0x01, 2));
    EXPECT_EQ(0x80, cram_image[b.iOff]);
    EXPECT_EQ(0x80, *at(b));
    EXPECT_EQ(0u, drive_reg_bit(&b, 0, 0x80, 0));  // area only
    EXPECT_EQ(0x80, cram_image[b.iOff]);
    EXPECT_EQ(0x00, *at(b));
}

// ---- strings ----------------------------------------------------------------------------

TEST_F(RegApi, StringsClippedAtTheVariable) {
    s_reg t = reg("txt");
    // For a string iMax is the index of the terminator, so string[4] has characters 0 to 3 and a
    // fifth byte for the end.
    ASSERT_EQ(4u, t.iMax);
    u16 n = 0;
    char in[16] = "ABCDEFGH";
    EXPECT_EQ(0u, write_regstring(&t, 0, 8, &n, in));
    EXPECT_EQ(4, n);
    // Five bytes are compared so that the terminator after the four clipped characters is checked
    // too.
    EXPECT_EQ(0, std::memcmp(at(t), "ABCD", 5));
    // Fills the terminator's place as well. The string read must then end the text itself: it
    // returns 4 characters, writes a zero to out[4] and leaves out[5] alone.
    const char five[5] = {'V', 'W', 'X', 'Y', 'Z'};
    ASSERT_EQ(0u, write_regbuffer(&t, 0, 5, five));
    char out[16];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(0u, read_regstring(&t, 0, 10, &n, out));
    EXPECT_EQ(4, n);
    EXPECT_STREQ("VWXY", out);
    EXPECT_EQ('#', out[5]) << "only n bytes";
    // Long texts take the heap copy.
    std::string big(300, 'q');
    // From character 2 only two of the four places remain, whatever the length asked for.
    EXPECT_EQ(0u, write_regstring(&t, 2, 300, &n, big.c_str()));
    EXPECT_EQ(2, n);
}

TEST_F(RegApi, PathStringsClippedAtTheMember) {
    s_reg mach = reg("mach"), axis = reg("axis"), name = reg("name"), off = reg("offset");
    // The path calls take members as relative descriptors, which lack the 0x1000 bit.
    ASSERT_EQ(0, axis.type & 0x1000);
    // A known value in the offset member of the same axis, so that a string running past the end
    // of name would be noticed.
    ASSERT_EQ(0u, write_cpxregdouble(&mach, 0, &axis, 2, &off, 0, nullptr, 7.5));
    std::string text(20, 'X');
    u16 n = 0;
    EXPECT_EQ(0u, write_cpxregstring(&mach, 0, &axis, 2, &name, 5, nullptr, 20, &n, text.c_str()));
    EXPECT_EQ(2, n) << "from char 5 of a 7-character member";
    double v = 0;
    EXPECT_EQ(0u, read_cpxregdouble(&mach, 0, &axis, 2, &off, 0, nullptr, &v));
    EXPECT_EQ(7.5, v) << "the next member is untouched";
    char out[32];
    EXPECT_EQ(0u, read_cpxregstring(&mach, 0, &axis, 2, &name, 5, nullptr, 20, &n, out));
    EXPECT_EQ(2, n);
    u8 bytes[32];
    // Buffer calls do not clip as the string calls do. Four bytes from index 5 would reach index 8
    // and are refused; three end at index 7, the terminator, and pass.
    EXPECT_EQ(kErrInvalidResourceOffset, read_cpxregbuffer(&mach, 0, &axis, 2, &name, 5, nullptr, 4, bytes));
    EXPECT_EQ(0u, read_cpxregbuffer(&mach, 0, &axis, 2, &name, 5, nullptr, 3, bytes));
}

// ---- multi calls --------------------------------------------------------------------------

TEST_F(RegApi, MultiWithABadEntryInTheMiddle) {
    s_reg d = reg("D"), w = reg("W"), sys = reg("sys");
    u32 a = 11, c = 33;
    u32 s = 22;
    s_rwmulti wm[] = {{&d, 0, &a}, {&sys, 0, &s}, {&d, 1, &c}};
    u32 err = 99;
    // A bad entry does not stop a multi write: entries 0 and 2 are carried out, the code is that
    // of the bad one and err holds its index.
    EXPECT_EQ(kErrInvalidSharedWrite, write_multireg(3, wm, &err));
    EXPECT_EQ(1u, err);
    u32 v = 0;
    read_regdword(&d, 0, &v);
    EXPECT_EQ(11u, v);
    read_regdword(&d, 1, &v);
    EXPECT_EQ(33u, v);
    u32 r0 = 0xEE, r2 = 0xEE;
    u16 r1 = 0xEE;
    s_rwmulti rm[] = {{&d, 0, &r0}, {&w, 9, &r1}, {&d, 1, &r2}};
    // A multi read differs from the write: one bad entry and nothing is read, which the 0xEE marks
    // left in the outputs show.
    EXPECT_EQ(kErrInvalidResourceOffset, read_multireg(3, rm, &err));
    EXPECT_EQ(1u, err);
    EXPECT_EQ(0xEEu, r0) << "nothing read";
    rm[1].Offset = 0;
    EXPECT_EQ(0u, read_multireg(3, rm, &err));
    EXPECT_EQ(0u, err);
    EXPECT_EQ(11u, r0);
    EXPECT_EQ(33u, r2);
    s_movemulti mm[] = {{&d, 0, &d, 4}, {&d, 0, &w, 0}, {&d, 1, &d, 5}};
    // Moves behave like writes. The dword to word entry is refused and reported as index 1, while
    // the entries around it are done.
    EXPECT_EQ(kErrInvalidResourceType, move_multireg(3, mm, &err));
    EXPECT_EQ(1u, err);
    read_regdword(&d, 4, &v);
    EXPECT_EQ(11u, v);
    read_regdword(&d, 5, &v);
    EXPECT_EQ(33u, v);
    s_rwmulti many[31];
    for (auto& m : many) m = {&d, 0, &a};
    // Too many entries refuse the request as a whole, with err at 0 and not at the index of some
    // entry.
    EXPECT_EQ(kErrTooManyPortRequest, write_multireg(31, many, &err));
    EXPECT_EQ(0u, err);
    // An empty request is a success, not an error.
    EXPECT_EQ(0u, read_multireg(0, rm, &err));
}

// ---- checksummed writes -----------------------------------------------------------------------

TEST_F(RegApi, ChecksummedWritesKeepTheStoredChecksum) {
    s_reg ck = reg("ck"), ckd = reg("ckd"), d = reg("D");
    ASSERT_EQ(0x6000, ck.type & 0x6000) << "CHKSUM variables are retained too";
    proms.cram_compact = 0;
    // The model sum starts from a full recomputation and must be seeded before the first write.
    // From then on it changes only by what the write calls report, so a later match with
    // CalcCheck() means that no change was missed or counted twice.
    regtest::gModelSum = CalcCheck();
    const u32 vals[4] = {0x01020304u, 0xFFFFFFFFu, 0, 0x80808080u};
    for (u32 i = 0; i < 4; ++i) ASSERT_EQ(0u, write_regdword(&ck, i, vals[i]));
    EXPECT_EQ(CalcCheck(), regtest::gModelSum);
    ASSERT_EQ(0u, write_regdouble(&ckd, 1, -1.0e300));
    ASSERT_EQ(0u, write_regdword_bit(&ck, 2, 0x00FF0000u, 1));
    ASSERT_EQ(0u, drive_reg_bit(&ck, 1, 0x0F0F0000u, 0));
    const u32 buf[2] = {0x11111111u, 0x22222222u};
    ASSERT_EQ(0u, write_regbuffer(&ck, 2, 2, buf));
    // D is outside the checksum, so this write must not move the sum, whereas the move that
    // follows brings the same value into ck and must.
    ASSERT_EQ(0u, write_regdword(&d, 0, 0x99999999u));
    ASSERT_EQ(0u, move_reg(&d, 0, &ck, 0));
    u32 a = 0x12345678u;
    s_rwmulti wm[] = {{&ck, 3, &a}};
    u32 err = 0;
    ASSERT_EQ(0u, write_multireg(1, wm, &err));
    ASSERT_EQ(0u, _PlcWriteRegDword(&ck, 1, 0xABCDEF01u, 0));
    EXPECT_EQ(CalcCheck(), regtest::gModelSum);
    // Rules out an agreement of two zeros.
    EXPECT_NE(0u, CalcCheck());
}

// ---- structure paths ---------------------------------------------------------------------------

TEST_F(RegApi, StructurePathFoldAndRefusals) {
    s_reg mach = reg("mach"), axis = reg("axis"), off = reg("offset"), flags = reg("flags");
    // Seven arguments before a double.
    ASSERT_EQ(0u, write_cpxregdouble(&mach, 0, &axis, 3, &off, 0, nullptr, 2.5));
    // The same element looked up by its full name serves as the reference for both the memory and
    // the folded descriptor.
    s_reg direct = reg("mach.axis3.offset");
    double v = 0;
    EXPECT_EQ(0u, read_regdouble(&direct, 0, &v));
    EXPECT_EQ(2.5, v);
    s_reg folded;
    ASSERT_EQ(0u, ConvToAbsoluteReg(&mach, 0, &axis, 3, &off, 0, nullptr, &folded));
    EXPECT_EQ(direct.iOff, folded.iOff);
    // After folding, the descriptor is absolute and needs no base register, so it can be passed to
    // the plain calls.
    EXPECT_EQ(0u, folded.iBaseReg);
    EXPECT_EQ(0x1000, folded.type & 0x1000);
    EXPECT_EQ(0x2000, folded.type & 0x2000) << "RETAIN of the root carried";
    EXPECT_EQ(0x2000, direct.type & 0x2000);
    EXPECT_EQ(1, ValidateReg(&folded));
    // The check field is chosen so that all fields add up to 0 modulo 2^32. Changing a field
    // without renewing ChkSum breaks this sum.
    const u32 sum = folded.board + folded.iBaseReg + folded.type + folded.iSharedId + folded.iNum + folded.iMax +
                    folded.iSiz + folded.iOff + folded.ChkSum;
    EXPECT_EQ(0u, sum);
    u32 dw = 0;
    EXPECT_EQ(0u, write_cpxregdword(&mach, 0, &axis, 5, &flags, 0, nullptr, 0xDEADBEEFu));
    EXPECT_EQ(0u, read_cpxregdword(&mach, 0, &axis, 5, &flags, 0, nullptr, &dw));
    EXPECT_EQ(0xDEADBEEFu, dw);
    // Clearing 0xFF turns 0xDEADBEEF into 0xDEADBE00. The bit test then finds those bits set, and
    // driving the same mask with 0 leaves the whole dword at 0.
    EXPECT_EQ(0u, write_cpxregdword_bit(&mach, 0, &axis, 5, &flags, 0, nullptr, 0xFFu, 0));
    u8 bit = 0;
    EXPECT_EQ(0u, test_cpxreg_bit(&mach, 0, &axis, 5, &flags, 0, nullptr, 0xDEADBE00u, &bit));
    EXPECT_EQ(1, bit);
    EXPECT_EQ(0u, drive_cpxreg_bit(&mach, 0, &axis, 5, &flags, 0, nullptr, 0xDEADBE00u, 0));
    EXPECT_EQ(0u, read_cpxregdword(&mach, 0, &axis, 5, &flags, 0, nullptr, &dw));
    EXPECT_EQ(0u, dw);
    // Refusals, none of which touches memory.
    std::vector<u8> before(gProc.prfsh_cram[0], gProc.prfsh_cram[0] + 4096);
    EXPECT_EQ(kErrInvalidResourceType, write_cpxregdouble(&mach, 0, &mach, 0, nullptr, 1.0)) << "absolute member";
    // axis has elements 0 to 5, so 6 is one too many; on the next line mach is a single structure
    // and index 1 is already outside.
    EXPECT_EQ(kErrInvalidResourceOffset, write_cpxregdouble(&mach, 0, &axis, 6, &off, 0, nullptr, 1.0));
    EXPECT_EQ(kErrInvalidResourceOffset, write_cpxregdouble(&mach, 1, &axis, 0, &off, 0, nullptr, 1.0));
    EXPECT_EQ(kErrInvalidResourceType, write_cpxregdouble(&axis, 0, &off, 0, nullptr, 1.0)) << "relative root";
    EXPECT_EQ(kErrInvalidResourceType, write_cpxregdouble(nullptr, 0, nullptr, 1.0)) << "null root";
    EXPECT_EQ(kErrInvalidResourceType, write_cpxregword(&mach, 0, &axis, 0, &off, 0, nullptr, 1)) << "size";
    EXPECT_EQ(kErrInvalidResourceType, ConvToAbsoluteReg(nullptr, 0, nullptr, &folded));
    EXPECT_EQ(0, std::memcmp(before.data(), gProc.prfsh_cram[0], before.size()));
    // One step: an element of a top-level variable.
    s_reg d = reg("D");
    EXPECT_EQ(0u, write_cpxregdword(&d, 6, nullptr, 66u));
    EXPECT_EQ(0u, read_regdword(&d, 6, &dw));
    EXPECT_EQ(66u, dw);
    EXPECT_EQ(0u, read_cpxregdword(&d, 7, nullptr, &dw));
    EXPECT_EQ(kErrInvalidResourceOffset, read_cpxregdword(&d, 8, nullptr, &dw));
    u8 vb = 0;
    s_reg b = reg("B");
    // The value travels as a wider argument, and only its low 8 bits are kept: 0x1FF becomes 0xFF.
    EXPECT_EQ(0u, write_cpxregbyte(&b, 1, nullptr, 0x1FF));  // cut to the width
    EXPECT_EQ(0u, read_cpxregbyte(&b, 1, nullptr, &vb));
    EXPECT_EQ(0xFF, vb);
}

// ---- the RF_ set ---------------------------------------------------------------------------------

// The defined functions of the built shared library and their addresses, as
// nm reads them (loading the library would attach a second instance).
std::map<std::string, std::string> librarySymbols() {
    std::map<std::string, std::string> out;
    const std::string cmd = std::string("nm -D --defined-only ") + NX_COM_LIBRARY;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    // If nm cannot be started the map stays empty, which the callers turn into a failure with
    // their ASSERT on empty().
    if (!p) return out;
    char line[512];
    while (std::fgets(line, sizeof line, p.get())) {
        char addr[64], kind[8], name[400];
        // The field widths are one less than the buffers, leaving room for the terminator. Only
        // code symbols, T or weak W, are kept, so a data symbol of the same name would not count
        // as an export.
        if (std::sscanf(line, "%63s %7s %399s", addr, kind, name) == 3 && (kind[0] == 'T' || kind[0] == 'W'))
            out[name] = addr;
    }
    return out;
}

TEST_F(RegApi, RfNamesAreTheSameFunctions) {
    const auto symbols = librarySymbols();
    ASSERT_FALSE(symbols.empty());
    u32 pairs = 0;
    for (u32 i = 0; i < kRegExportCount; ++i) {
        const ExportName& e = kRegExports[i];
        if (e.alias == nullptr) continue;
        ASSERT_TRUE(symbols.count(e.name)) << e.name;
        ASSERT_TRUE(symbols.count(e.alias)) << e.alias;
        // Equal addresses mean one function under two names, not a wrapper that calls the other.
        EXPECT_EQ(symbols.at(e.alias), symbols.at(e.name)) << e.name << " is not " << e.alias;
        ++pairs;
    }
    // Fixes the number of aliased entries, because a row that lost its alias would just be skipped
    // by the loop.
    EXPECT_EQ(17u + 17u, pairs);
    // RF_GetRegByName: the user lookup in area 0.
    s_reg a, b;
    // Both descriptors start on the stack with undefined content, so they are cleared before being
    // filled and compared.
    ClearReg(&a);
    ClearReg(&b);
    EXPECT_EQ(0u, RF_GetRegByName("mach.axis1.flags", &a));
    EXPECT_EQ(0u, get_reg_by_name("mach.axis1.flags", &b));
    EXPECT_EQ(0, CompReg(&a, &b));
    EXPECT_EQ(0u, RF_GetRegByName("axis", &a));
    EXPECT_EQ(0u, a.iBaseReg) << "user kind";
    EXPECT_EQ(get_reg_by_name("nope", &b), RF_GetRegByName("nope", &a));
    // Through the object library the names are the same functions too.
    EXPECT_EQ(reinterpret_cast<void*>(&RF_WriteRegDouble), reinterpret_cast<void*>(&write_regdouble));
    EXPECT_EQ(reinterpret_cast<void*>(&RF_DriveCpxRegBit), reinterpret_cast<void*>(&drive_cpxreg_bit));
}

TEST_F(RegApi, ExportListMatchesTheLibrary) {
    const auto symbols = librarySymbols();
    ASSERT_FALSE(symbols.empty());
    std::set<std::string> names;
    for (u32 i = 0; i < kRegExportCount; ++i) {
        const ExportName& e = kRegExports[i];
        // insert() reports false for a name already seen, which catches a doubled row that the
        // count alone would accept.
        EXPECT_TRUE(names.insert(e.name).second) << "twice: " << e.name;
        EXPECT_TRUE(symbols.count(e.name)) << "not exported: " << e.name;
    }
    EXPECT_EQ(88u, kRegExportCount);
    // The 32-bit stdcall form: an underscore in front and the bytes of the arguments behind. Three
    // arguments of 4 bytes give @12; a double takes 8, so write_regdouble has 4 + 4 + 8 = 16, and
    // the PLC form with its task argument 20. Names that already begin with an underscore get a
    // second one.
    EXPECT_STREQ("_read_regbyte@12", regDecoratedName("read_regbyte"));
    EXPECT_STREQ("_write_regdouble@16", regDecoratedName("write_regdouble"));
    EXPECT_STREQ("__PlcWriteRegByte@16", regDecoratedName("_PlcWriteRegByte"));
    EXPECT_STREQ("__PlcWriteRegDouble@20", regDecoratedName("_PlcWriteRegDouble"));
    EXPECT_STREQ("_RF_GetRegByName@8", regDecoratedName("RF_GetRegByName"));
    // The path calls take a variable number of arguments, so the callee cannot clean the stack and
    // the name has no byte count.
    EXPECT_EQ(nullptr, regDecoratedName("read_cpxregbyte")) << "undecorated";
    EXPECT_EQ(nullptr, regDecoratedName("ConvToAbsoluteReg"));
}

// ---- PLC calls -----------------------------------------------------------------------------------------

TEST_F(RegApi, PlcSlowAndFastWithTheImage) {
    s_reg d = reg("D"), nr = reg("nr"), ck = reg("ck");
    ASSERT_NE(nullptr, cram_image);
    // Copies bytes instead of casting the pointer, so no alignment of the variable's offset is
    // assumed.
    auto img = [&](const s_reg& r, u32 i) {
        u32 v;
        std::memcpy(&v, cram_image + r.iOff + 4 * i, 4);
        return v;
    };
    auto area = [&](const s_reg& r, u32 i) {
        u32 v;
        std::memcpy(&v, at(r, i), 4);
        return v;
    };
    // Clears the eight dwords of D in the image, so that what is found there later comes from the
    // calls below.
    std::memset(cram_image + d.iOff, 0, 32);
    ASSERT_EQ(0u, _PlcWriteRegDword(&d, 1, 111, 0));  // slow: the image only
    EXPECT_EQ(111u, img(d, 1));
    EXPECT_EQ(0u, area(d, 1));
    u32 v = 0;
    // The slow task (0) reads back its own write from the image, while the fast task (1) reads the
    // area, which that write has not reached.
    EXPECT_EQ(0u, _PlcReadRegDword(&d, 1, &v, 0));
    EXPECT_EQ(111u, v);
    EXPECT_EQ(0u, _PlcReadRegDword(&d, 1, &v, 1));
    EXPECT_EQ(0u, v);
    ASSERT_EQ(0u, _PlcWriteRegDword(&d, 2, 222, 1));  // fast: both
    EXPECT_EQ(222u, img(d, 2));
    EXPECT_EQ(222u, area(d, 2));
    ASSERT_EQ(0u, _PlcWriteRegDword(&ck, 0, 5, 0));  // CHKSUM: both, even for the slow task
    EXPECT_EQ(5u, img(ck, 0));
    EXPECT_EQ(5u, area(ck, 0));
    // This variable has to start at or beyond the image limit, or the next call would prove
    // nothing about the fall back to the area.
    ASSERT_GE(nr.iOff, gProc.PRam->MaxImageOffSet);
    ASSERT_EQ(0u, _PlcWriteRegDword(&nr, 1, 9, 0));  // beyond the image: the area
    EXPECT_EQ(9u, area(nr, 1));
    // The slow bit write changes the image only: 111 with 0x100 becomes 367 there. The area still
    // holds 0, so the bit test below finds nothing.
    ASSERT_EQ(0u, _PlcWriteRegDwordBit(&d, 1, 0x100, 1, 0));
    EXPECT_EQ(111u | 0x100, img(d, 1));
    u8 bit = 0;
    EXPECT_EQ(0u, _PlcTestRegBit(&d, 1, 0x100, &bit, 0));
    EXPECT_EQ(0, bit) << "tests read the area, never the image";
    // 222 is 0xDE; without bit 0x2 it is 0xDC, or 220.
    EXPECT_EQ(0u, _PlcDriveRegBit(&d, 2, 0x2, 0, 1));
    EXPECT_EQ(220u, area(d, 2));
    s_reg r = reg("R");
    EXPECT_EQ(kErrInvalidResourceType, _PlcDriveRegBit(&r, 0, 1, 1, 0));
    s_reg sys = reg("sys");
    EXPECT_EQ(kErrInvalidSharedWrite, _PlcWriteRegDword(&sys, 0, 1, 0));
    EXPECT_EQ(kErrInvalidResourceOffset, _PlcReadRegDword(&d, 8, &v, 0));
    // The null output is never reached, because a word read of a dword is refused by its size
    // first.
    EXPECT_EQ(kErrInvalidResourceType, _PlcReadRegWord(&d, 0, nullptr, 0));
    double dv = 0;
    ASSERT_EQ(0u, _PlcWriteRegDouble(&r, 0, 1.5, 1));
    // The fast write before it filled both places, so the slow read finds 1.5 in the image.
    EXPECT_EQ(0u, _PlcReadRegDouble(&r, 0, &dv, 0));
    EXPECT_EQ(1.5, dv);
    // A slot holding no sync channel id takes no channel lock and still writes.
    for (u32 slot : {0u, 7777u, 0xFFFFFFFFu, 41u, 60u}) {
        threadState().hTlsComSync = slot;
        EXPECT_EQ(0u, _PlcWriteRegDword(&d, 0, slot, 1)) << slot;
        EXPECT_EQ(slot, area(d, 0));
        EXPECT_EQ(0u, _PlcTestRegBit(&d, 0, slot, &bit, 1)) << slot;
        EXPECT_EQ(1, bit);
    }
    threadState().hTlsComSync = kDefaultSyncChannel;
}

TEST_F(RegApi, PlcBaseRegisters) {
    s_reg off;
    ClearReg(&off);
    ASSERT_EQ(0u, _PlcGetRegByName("flags", &off));
    // The PLC lookup gives a member a base register number from 1 up to NPathRegs; 0 marks a
    // descriptor that needs none.
    ASSERT_GT(off.iBaseReg, 0);
    ASSERT_LE(off.iBaseReg, gDefcn.NPathRegs);
    s_reg a3 = reg("mach.axis3.flags"), a4 = reg("mach.axis4.flags");
    // The base is what must be added to the member's own offset to reach the absolute one: one
    // structure element, without the member.
    const u32 base3 = a3.iOff - off.iOff, base4 = a4.iOff - off.iOff;
    // The slow and fast tasks have tables of their own. Different axes are put in them, so using
    // the wrong table would write to the wrong axis.
    gDefcn.IntBaseRegsSlow[off.iBaseReg] = base3;
    gDefcn.IntBaseRegsFast[off.iBaseReg] = base4;
    // Both writes go through the fast table, so 44 replaces 33 in axis 4.
    ASSERT_EQ(0u, _PlcWriteRegDword(&off, 0, 33, 1));
    ASSERT_EQ(0u, _PlcWriteRegDword(&off, 0, 44, 1));  // fast: axis 4
    u32 v = 0;
    EXPECT_EQ(0u, read_regdword(&a4, 0, &v));
    EXPECT_EQ(44u, v);
    // Pointing the fast entry at axis 3 moves the same descriptor there; the base is looked up at
    // each call and not kept in the descriptor.
    gDefcn.IntBaseRegsFast[off.iBaseReg] = base3;
    EXPECT_EQ(0u, _PlcWriteRegDword(&off, 0, 33, 1));
    EXPECT_EQ(0u, read_regdword(&a3, 0, &v));
    EXPECT_EQ(33u, v);
    // Base registers beyond the table and bases beyond the area.
    s_reg bad = off;
    // One above the highest valid number. It must be refused as a type error before the tables are
    // indexed with it.
    bad.iBaseReg = static_cast<u8>(gDefcn.NPathRegs + 1);
    EXPECT_EQ(kErrInvalidResourceType, _PlcReadRegDword(&bad, 0, &v, 0));
    EXPECT_EQ(kErrInvalidResourceType, _PlcWriteRegDword(&bad, 0, 1, 0));
    // A valid register number with a base far outside the area: the range check has to look at the
    // sum of base and offset.
    gDefcn.IntBaseRegsSlow[off.iBaseReg] = 0x7FFFFFF0u;
    EXPECT_EQ(kErrInvalidResourceOffset, _PlcReadRegDword(&off, 0, &v, 0));
    EXPECT_EQ(kErrInvalidResourceOffset, _PlcWriteRegDword(&off, 0, 1, 0));
    // The tables belong to the process-wide definition, so the entries are reset after use.
    gDefcn.IntBaseRegsSlow[off.iBaseReg] = 0;
    gDefcn.IntBaseRegsFast[off.iBaseReg] = 0;
}

// ---- remote route -------------------------------------------------------------------------------------

struct Recorder {
    std::vector<std::string> calls;
};

RegRemoteOps recordingOps(Recorder* rec) {
    // Entries not set below stay null. The lambdas capture nothing, since they must convert to
    // plain function pointers, and reach the recorder through ctx, which therefore has to outlive
    // the use of the record.
    RegRemoteOps o{};
    o.ctx = rec;
    o.read = [](void* c, u32 a, u32 n, u32 s, void* out, u16*) -> u32 {
        static_cast<Recorder*>(c)->calls.push_back("read " + std::to_string(a) + " " + std::to_string(n) + "x" +
                                                   std::to_string(s));
        // A recognisable pattern, so the caller can check that the data came by this route: a
        // dword reads as 0x5A5A5A5A.
        std::memset(out, 0x5A, static_cast<size_t>(n) * s);
        return 0;
    };
    o.write = [](void* c, u32 a, u32 n, u32 s, const void*, u16* put, u16 t) -> u32 {
        static_cast<Recorder*>(c)->calls.push_back("write " + std::to_string(a) + " " + std::to_string(n) + "x" +
                                                   std::to_string(s) + " t" + std::to_string(t));
        // The count is optional for the caller, and the fake reports all elements as written.
        if (put) *put = static_cast<u16>(n);
        return 0;
    };
    o.drive = [](void* c, u32 a, u32 s, const void*, u16, u32 op) -> u32 {
        static_cast<Recorder*>(c)->calls.push_back("drive " + std::to_string(a) + " " + std::to_string(s) + " op" +
                                                   std::to_string(op));
        return 0;
    };
    o.readMulti = [](void* c, u32 n, const u32* a, const u8*, u8* const*) -> u32 {
        static_cast<Recorder*>(c)->calls.push_back("readMulti " + std::to_string(n) + " " + std::to_string(a[0]));
        return 0;
    };
    return o;
}

TEST_F(RegApi, RemoteRouteThroughTheOperationsRecord) {
    s_reg d = reg("D"), w = reg("W");
    gProc.PRam->dwRemoteDefcnSharedAddress = 0x100000;
    // With a channel set, calls on area 0 leave the local memory and go through the operations
    // record.
    gProc.PrivateCOM_ComunicationChannel = 7;
    u32 v = 0;
    regSetRemoteOps(nullptr);
    EXPECT_EQ(kErrFunctionNotImplemented, read_regdword(&d, 0, &v)) << "an empty record";
    Recorder rec;
    const RegRemoteOps ops = recordingOps(&rec);
    regSetRemoteOps(&ops);
    const u32 base = 0x100000 + d.iOff;
    EXPECT_EQ(0u, read_regdword(&d, 2, &v));
    EXPECT_EQ(0x5A5A5A5Au, v);
    EXPECT_EQ(0u, write_regdword(&d, 1, 3));
    // A remote bit write arrives as a drive with op 1, not as a read followed by a write.
    EXPECT_EQ(0u, write_regdword_bit(&d, 3, 1, 1));
    // Op 2, clear in area and image, reaches the remote side as op 0, a plain clear; what
    // concerned the local image is dropped.
    EXPECT_EQ(0u, drive_reg_bit(&d, 3, 1, 2));
    // Even for the slow task the remote PLC write is an ordinary write, without the image.
    EXPECT_EQ(0u, _PlcWriteRegDword(&d, 0, 1, 0));
    s_reg ck = reg("ck");
    EXPECT_EQ(0u, write_regdword(&ck, 0, 1));
    u32 r1 = 0;
    u16 r2 = 0;
    s_rwmulti rm[] = {{&d, 0, &r1}, {&w, 0, &r2}};
    u32 err = 0;
    EXPECT_EQ(0u, read_multireg(2, rm, &err));
    const std::vector<std::string> expected = {
        "read " + std::to_string(base + 8) + " 1x4",
        "write " + std::to_string(base + 4) + " 1x4 t" + std::to_string(d.type),
        "drive " + std::to_string(base + 12) + " 4 op1",
        "drive " + std::to_string(base + 12) + " 4 op0",
        "write " + std::to_string(base) + " 1x4 t" + std::to_string(d.type),
        "write " + std::to_string(0x100000 + ck.iOff) + " 1x4 t" + std::to_string(ck.type),
        "readMulti 2 " + std::to_string(base),
    };
    EXPECT_EQ(expected, rec.calls);
    // Local memory untouched; another area stays local; mixed routes refused.
    EXPECT_EQ(0u, *reinterpret_cast<u32*>(at(d, 1)));
    s_reg other = d;
    // Only area 0 is remote, so the same descriptor in area 2 stands for a local variable.
    other.iSharedId = 2;
    s_rwmulti mixed[] = {{&d, 0, &r1}, {&other, 0, &r1}};
    rec.calls.clear();
    // One request cannot be split between the two routes. It is refused at the entry that differs,
    // index 1, and before anything has been sent.
    EXPECT_EQ(kErrInvalidResourceType, read_multireg(2, mixed, &err));
    EXPECT_EQ(1u, err);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(kErrInvalidResourceType, move_reg(&d, 0, &other, 0));
}

// ---- a double never read half written -------------------------------------------------------------

// A double that straddles a cache line (a descriptor of R moved to byte 60
// of the area, over the bytes of mach) is two loads and two stores for the
// processor: a read that did not take the global lock, as the write does,
// would now and then see half of each value.
TEST_F(RegApi, ADoubleIsNeverReadHalfWritten) {
    s_reg t = reg("R");
    // Eight bytes from 60 run to 67 and cross the line border at 64 in the middle of the double.
    // iMax 0 leaves just this one element.
    t.iOff = 60;
    t.iMax = 0;
    ASSERT_EQ(60u, reinterpret_cast<uintptr_t>(at(t)) % 64) << "the area's view is aligned to its cache lines";
    // The halves of both patterns all differ, so a mixed read such as 0x1111111144444444 matches
    // neither. Both are ordinary finite doubles, whose bits survive being copied as a double.
    const u64 patterns[2] = {0x1111111122222222ull, 0x3333333344444444ull};
    double values[2];
    std::memcpy(values, patterns, sizeof values);
    // Writes one of the patterns before the thread starts, so that no read can meet the old bytes
    // of mach.
    ASSERT_EQ(0u, write_regdouble(&t, 0, values[0]));
    std::atomic<bool> stop{false};
    std::atomic<u32> writes{0};
    std::thread writer([&] {
        for (u32 i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            write_regdouble(&t, 0, values[i & 1]);
            writes.store(i + 1, std::memory_order_relaxed);
        }
    });
    while (writes.load() < 100) std::this_thread::yield();  // the writer is under way
    u32 torn = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    // The clock is asked only once in 1024 reads, when the low ten bits of i are 0, so that most
    // of the time goes into reading.
    for (u32 i = 0; (i & 1023) != 0 || std::chrono::steady_clock::now() < end; ++i) {
        double v = 0;
        if (read_regdouble(&t, 0, &v) != 0) {
            ADD_FAILURE() << "read " << i << " failed";
            // Leaves the loop and not the test: returning here would destroy a thread not yet
            // joined, which ends the program.
            break;
        }
        u64 bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        // Counts each torn read but prints only the first three, to keep a bad run readable.
        if (bits != patterns[0] && bits != patterns[1] && ++torn <= 3)
            ADD_FAILURE() << "read " << i << " gave 0x" << std::hex << bits;
    }
    // The writer uses locals of this function, so it is stopped and joined before the final check.
    stop = true;
    writer.join();
    EXPECT_EQ(0u, torn);
}

// ---- two processes -----------------------------------------------------------------------------------

TEST_F(RegApi, TwoProcessesShareAVariable) {
    const std::string def = fixture("mach.def");
    // The tool runs as a process of its own with the same root and definition file, so it attaches
    // to the area this test has mapped. Values such as -4.75 and 12.5 are exact in binary, which
    // allows comparing them for equality.
    auto r = runNxreg(env_->root(), {"-d", def, "set", "mach.axis3.offset", "-4.75", "get", "mach.axis3.offset"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("-4.75", varstest::lastLine(r.out));
    s_reg mach = reg("mach"), axis = reg("axis"), off = reg("offset");
    double v = 0;
    EXPECT_EQ(0u, read_cpxregdouble(&mach, 0, &axis, 3, &off, 0, nullptr, &v));
    EXPECT_EQ(-4.75, v);
    // Now the other way: written here by path, read by the tool by name.
    EXPECT_EQ(0u, write_cpxregdouble(&mach, 0, &axis, 3, &off, 0, nullptr, 12.5));
    r = runNxreg(env_->root(), {"-d", def, "get", "mach.axis3.offset"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("12.5", varstest::lastLine(r.out));
    s_reg d = reg("D");
    EXPECT_EQ(0u, write_regdword(&d, 4, 4242));
    // One run in both directions: it reads the D4 written here and sets D5, which is then read
    // back in this process.
    r = runNxreg(env_->root(), {"-d", def, "get", "D4", "set", "D5", "77"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("4242"));
    u32 x = 0;
    EXPECT_EQ(0u, read_regdword(&d, 5, &x));
    EXPECT_EQ(77u, x);
}

}  // namespace
