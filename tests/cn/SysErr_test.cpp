// Error texts and the fatal set; the system-error ring on a local board (slot
// numbering, wrap, bounds, empty slots, restart, no ring, long texts, and a
// reader in this process against a writer in another that never sees a torn
// message); the user-interface paths on a small definition with a chain ten
// structures deep; the decorated export names.
#include "RegTable.h"
#include "SysErr.h"
#include "VarsFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#ifndef NX_SYSERR_DATA
// This fallback is a relative path, so the definition files are found only when the test runs from
// a directory that holds tests/data/syserr; a build that defines the macro itself is free of that.
#define NX_SYSERR_DATA "tests/data/syserr"
#endif

namespace {

std::string data(const char* name) { return std::string(NX_SYSERR_DATA) + "/" + name; }

constexpr char kUnknown[] = "<Unknown> - Please report to technical assistance";

// ---- error texts --------------------------------------------------------------------------------

TEST(ErrorTexts, SampleRowsAndTheSpecialCodes) {
    // Besides codes with a row, the map holds neighbours that have none: 4096 just below the first
    // 4097, 4228 just past 4227, and gaps such as 4122 and 4191. A code without a row still gets a
    // text, not a null pointer.
    const std::map<u32, std::string> rows = {
        {0, "Task accomplished successfully"},
        {4097, "invalid num int"},
        {4098, "not inizialized resource"},
        {4102, "timeout expired"},
        {4121, "too many retain definition"},
        {4138, "incomplete io ring"},
        {4151, "fast link,frame checksum error"},
        {4161, "reserved symbol"},
        {4176, "invalid port number"},
        {4189, "invalid data"},
        {4192, "io gen error"},
        {4208, "datalink channel resyncronized"},
        {4224, "ZoVarozu not found"},
        {4226, "RavAvad not found"},
        {4227, "ZoVarozu timeout"},
        // Codes without a row.
        {4190, kUnknown},
        {4096, kUnknown},
        {4122, kUnknown},
        {4191, kUnknown},
        {4225, kUnknown},
        {4228, kUnknown},
        {1, kUnknown},
        {0xFFFFFFFFu, kUnknown},
    };
    for (const auto& [code, text] : rows) {
        // Has to stop the test on null, because the next line compares the pointer with a
        // std::string, which would read through it.
        ASSERT_NE(nullptr, GetNxComErrorMsg(code)) << code;
        EXPECT_EQ(text, GetNxComErrorMsg(code)) << code;
    }
    // The texts are the library's own constants: the same pointer every time.
    EXPECT_EQ(GetNxComErrorMsg(4102), GetNxComErrorMsg(4102));
}

// Checks the library's table against kErrCodesWithText index by index, so a new code needs its
// entry at the same position in both, and the 76 here raised with them.
TEST(ErrorTexts, EveryNamedCodeHasItsRowInOrder) {
    const u32 named = sizeof(kErrCodesWithText) / sizeof(kErrCodesWithText[0]);
    ASSERT_EQ(76u, errorTableRows());
    ASSERT_EQ(named, errorTableRows());
    std::set<std::string> texts;
    for (u32 i = 0; i < named; ++i) {
        EXPECT_EQ(kErrCodesWithText[i], errorTableCode(i)) << "row " << i;
        const std::string t = GetNxComErrorMsg(kErrCodesWithText[i]);
        EXPECT_NE(kUnknown, t) << kErrCodesWithText[i];
        EXPECT_FALSE(t.empty());
        EXPECT_TRUE(texts.insert(t).second) << "text twice: " << t;
    }
    // The index equal to the row count is the first one outside the table. The 0 it gives is also
    // the code of the success text, so 0 alone does not tell a caller that the index was too high.
    EXPECT_EQ(0u, errorTableCode(named)) << "past the end";
    // Every code from 4097 to 4227 not in the table is unknown.
    std::set<u32> listed(std::begin(kErrCodesWithText), std::end(kErrCodesWithText));
    for (u32 c = 4097; c <= 4227; ++c)
        if (!listed.count(c)) {
            EXPECT_STREQ(kUnknown, GetNxComErrorMsg(c)) << c;
        }
}

TEST(ErrorTexts, FatalSetExactly) {
    const std::set<u32> fatal = {4102, 4109, 4110, 4112, 4113, 4119, 4140, 4142, 4143, 4149, 4150, 4177,
                                 4179, 4181, 4183, 4209, 4210, 4211, 4212, 4213, 4214, 4215, 4224, 4226};
    // A std::set drops duplicates silently, so the size check catches a code typed twice in the
    // list above.
    ASSERT_EQ(24u, fatal.size());
    // Sweeps well past both ends of the table, so a code wrongly made fatal fails just as a
    // missing one does. The result has to be exactly 1 or 0, not merely non-zero.
    for (u32 c = 0; c <= 5000; ++c) EXPECT_EQ(fatal.count(c) ? 1u : 0u, GetNxComExitError(c)) << c;
    EXPECT_EQ(0u, GetNxComExitError(4208));
    EXPECT_EQ(1u, GetNxComExitError(4209));
    EXPECT_EQ(0u, GetNxComExitError(4227)) << "a server time-out is not fatal";
    EXPECT_EQ(0u, GetNxComExitError(0xFFFFFFFFu));
}

// ---- the ring, locally -------------------------------------------------------------------------

struct Read {
    u32 code = 0;
    u8 task = 0;
    std::string text;
    u16 err = 0;
};

// Reads one slot into a fresh record. The buffer is filled with 0x55 first, so a text returned
// without its terminator shows up as trailing 'U' characters, and strnlen keeps the copy inside
// the 80 bytes. On an error code the text stays empty.
Read readSlot(int slot) {
    Read r;
    char text[80];
    std::memset(text, 0x55, sizeof text);
    r.code = ReadSysErr(slot, &r.task, text, &r.err);
    if (r.code == 0) r.text.assign(text, strnlen(text, sizeof text));
    return r;
}

class SysErrRing : public varstest::VarsTest {};

TEST_F(SysErrRing, SlotsWrapAtTheRingLength) {
    ASSERT_EQ(0u, start(data("ring.def")));
    // Nothing written yet: every slot of the ring is empty; 20 is outside it.
    for (int slot = 0; slot < 20; ++slot) EXPECT_EQ(kErrNotInizializedResource, readSlot(slot).code) << slot;
    // Index 20 is refused like any other bad index, with a different code from an empty slot:
    // callers can tell "nothing there yet" from "no such slot".
    for (int slot : {20, 21, -1, 1000}) EXPECT_EQ(kErrInvalidNumInt, readSlot(slot).code) << slot;
    // Messages 0 to 19 fill slots 0 to 19; message 20 goes to slot 0 again.
    for (int i = 0; i <= 22; ++i) {
        const std::string text = "message " + std::to_string(i);
        WriteSysErr(static_cast<u8>(i + 1), text.c_str(), static_cast<u16>(4000 + i));
        const int slot = i % 20;
        const Read r = readSlot(slot);
        ASSERT_EQ(0u, r.code) << i;
        EXPECT_EQ(text, r.text) << i;
        EXPECT_EQ(4000 + i, r.err);
        EXPECT_EQ(i + 1, r.task);
    }
    // The loop wrote 23 messages, so 20, 21 and 22 replaced those in slots 0, 1 and 2; slot 3 is
    // the first one the second lap did not reach.
    EXPECT_EQ("message 3", readSlot(3).text) << "slots past the wrap keep their message";
    EXPECT_EQ("message 21", readSlot(1).text);
    // Reading does not clear a slot; the last element is never handed out.
    EXPECT_EQ("message 21", readSlot(1).text);
    EXPECT_EQ(kErrInvalidNumInt, readSlot(20).code);
}

TEST_F(SysErrRing, SecondBindingRestartsAtSlotZero) {
    ASSERT_EQ(0u, start(data("ring.def")));
    for (int i = 0; i < 3; ++i) WriteSysErr(1, "before", static_cast<u16>(i));
    EXPECT_EQ(0u, readSlot(2).code);
    EXPECT_EQ(kErrNotInizializedResource, readSlot(3).code);
    // Binds the ring again within the same process, as a restart would, after slots 0 to 2 have
    // been used.
    ConnectSysErrHand();
    WriteSysErr(9, "after", 77);
    const Read r = readSlot(0);
    EXPECT_EQ("after", r.text);
    EXPECT_EQ(77, r.err);
    // Had the counter gone on from before the binding, "after" would have landed in slot 3 and
    // this read would succeed.
    EXPECT_EQ(kErrNotInizializedResource, readSlot(3).code);
    // The call itself takes a slot: "after" used 0, so 1 is handed out here and a following
    // message would go to 2.
    EXPECT_EQ(1, IncSystemErrorMessage()) << "the counter goes on from slot 0";
}

TEST_F(SysErrRing, TextsAreCutToTheMemberAndTheCallersBuffer) {
    ASSERT_EQ(0u, start(data("ring.def")));
    const std::string longText(200, 'x');
    WriteSysErr(2, longText.c_str(), 5);
    // A null text is stored as an empty one and still uses up a slot with its task and error code,
    // which is why the empty string after it is found in slot 2.
    WriteSysErr(3, nullptr, 6);
    WriteSysErr(4, "", 7);
    // Larger than the 80 bytes a read may fill, so the 0x5A pattern behind them reveals an
    // overrun. Of the 200 characters 79 arrive, at indexes 0 to 78, with the terminator at 79; the
    // check therefore starts at 80.
    char buf[120];
    std::memset(buf, 0x5A, sizeof buf);
    u8 task = 0;
    u16 err = 0;
    ASSERT_EQ(0u, ReadSysErr(0, &task, buf, &err));
    EXPECT_EQ(std::string(79, 'x'), std::string(buf));
    for (size_t i = 80; i < sizeof buf; ++i) ASSERT_EQ(0x5A, static_cast<u8>(buf[i])) << "byte " << i;
    EXPECT_EQ(5, err);
    EXPECT_EQ(2, task);
    EXPECT_EQ("", readSlot(1).text);
    EXPECT_EQ(6, readSlot(1).err);
    EXPECT_EQ(7, readSlot(2).err);
    // The variable after the ring is untouched by the long text.
    u16 after = 1;
    s_reg a = reg("after");
    ASSERT_EQ(0u, read_regword(&a, 0, &after));
    EXPECT_EQ(0, after);
    // Null outputs are skipped.
    EXPECT_EQ(0u, ReadSysErr(0, nullptr, nullptr, nullptr));
}

// Writing without a ring fails silently, as WriteSysErr returns nothing; only a read reports the
// missing definition. The status starts at 1 so that the 0 expected below must come from the
// register read.
TEST_F(SysErrRing, WithoutARingNothingIsWritten) {
    ASSERT_EQ(0u, start(data("noring.def")));
    WriteSysErr(1, "lost", 4102);
    RF_WriteSysErr(1, "lost", 4102);
    EXPECT_EQ(kErrExpectedDefinitionSymbol, readSlot(0).code);
    u32 status = 1;
    s_reg cn = reg("CNSTATUS");
    ASSERT_EQ(0u, read_regdword(&cn, 0, &status));
    EXPECT_EQ(0u, status);
}

TEST_F(SysErrRing, SecondExportNameWritesTheSameRing) {
    ASSERT_EQ(0u, start(data("ring.def")));
    RF_WriteSysErr(6, "second set", 4183);
    const Read r = readSlot(0);
    EXPECT_EQ("second set", r.text);
    EXPECT_EQ(4183, r.err);
    EXPECT_EQ(6, r.task);
    // Both names have to be one function at one address; a wrapper that merely forwards the call
    // would write the same ring but fail here.
    EXPECT_EQ(reinterpret_cast<void*>(&RF_WriteSysErr), reinterpret_cast<void*>(&WriteSysErr));
}

// The writer of the concurrent test, run as a process of its own by the test
// below (skipped when run directly).
TEST(SysErrChild, Writer) {
    // The variable is both the switch and the definition path. The parent test sets it together
    // with NX_SYSERR_COUNT, which is read only once this one is known to be present.
    const char* def = std::getenv("NX_SYSERR_WRITER");
    if (def == nullptr) GTEST_SKIP() << "run by SysErrRing.ReaderNeverSeesATornMessage";
    const int count = std::atoi(std::getenv("NX_SYSERR_COUNT"));
    // No fixture stands behind this test, so it attaches and initializes by itself, and afterwards
    // undoes both in reverse order: exit_board before NxProcessDetach.
    ASSERT_TRUE(NxProcessAttach());
    ASSERT_EQ(0u, init_board(def, 0));
    char text[64];
    for (int i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, "message %d of the writer", i);
        // Text, task and error code all derive from the same i, which lets the reader detect
        // fields mixed from two messages. For i = 300 the text says 300, the error is 300 and the
        // task is 300 & 0xFF = 44.
        WriteSysErr(static_cast<u8>(i & 0xFF), text, static_cast<u16>(i & 0xFFFF));
    }
    exit_board();
    NxProcessDetach();
}

TEST_F(SysErrRing, ReaderNeverSeesATornMessage) {
    const std::string def = data("ring.def");
    ASSERT_EQ(0u, start(def));
    // Divisible by 20, so the last lap ends in slot 19, and below 65536, so the 16-bit error code
    // holds the message number uncut.
    const int count = 30000;
    ::setenv("NX_SYSERR_WRITER", def.c_str(), 1);
    ::setenv("NX_SYSERR_COUNT", std::to_string(count).c_str(), 1);
    Win::Process child;
    // Starts this same test binary again with a filter that selects only the writer. The child
    // takes the environment as it is at this moment, so both variables must be set before the
    // call; removing them afterwards keeps them from later children.
    const u32 spawned = Win::spawnProcess("/proc/self/exe",
                                          {"SysErr_test", "--gtest_filter=SysErrChild.Writer"}, &child);
    ::unsetenv("NX_SYSERR_WRITER");
    ::unsetenv("NX_SYSERR_COUNT");
    ASSERT_EQ(0u, spawned);
    u32 whole = 0, torn = 0, busy = 0;
    int exitCode = -1;
    const u32 t0 = Win::tickCount();
    // Circles over the 20 slots with no end of its own: it stops when the writer has exited, on an
    // unexpected error code, or after 120 seconds.
    for (int slot = 0;; slot = (slot + 1) % 20) {
        char text[80];
        u8 task = 0;
        u16 err = 0;
        const u32 e = ReadSysErr(slot, &task, text, &err);
        if (e == 0) {
            int i = -1;
            // The number parsed from the text is the reference for the other two fields. A text
            // that does not parse counts as torn at once, and the || order keeps i = -1 from being
            // compared in that case.
            if (std::sscanf(text, "message %d of the writer", &i) != 1 || (i & 0xFFFF) != err ||
                (i & 0xFF) != task) {
                // Every torn read is counted, but only the first five are printed, so a broken
                // ring does not flood the log.
                if (++torn <= 5) ADD_FAILURE() << "slot " << slot << ": '" << text << "' err " << err << " task "
                                               << int(task);
            } else {
                ++whole;
            }
        } else {
            ASSERT_EQ(kErrNotInizializedResource, e);
            ++busy;
        }
        // A time-out of 0 only polls the child, and doing so just when the count of good and empty
        // reads is a multiple of 64 keeps the loop busy reading rather than asking for the process
        // state.
        if ((whole + busy) % 64 == 0 && Win::waitProcess(child, 0, &exitCode) == Win::kWaitObject0) break;
        if (Win::tickCount() - t0 > 120000) {
            Win::killProcess(child);
            // Waits for the killed child before FAIL leaves the test, so that no writer is still
            // at work on the ring when the fixture is torn down.
            Win::waitProcess(child, 5000, &exitCode);
            FAIL() << "the writer did not end";
        }
    }
    EXPECT_EQ(0, exitCode);
    EXPECT_EQ(0u, torn);
    // Without at least one whole message the zero torn count would prove nothing.
    EXPECT_GT(whole, 0u);
    // After the writer: the ring holds its last 20 messages, whole.
    for (int slot = 0; slot < 20; ++slot) {
        const Read r = readSlot(slot);
        ASSERT_EQ(0u, r.code);
        int i = -1;
        ASSERT_EQ(1, std::sscanf(r.text.c_str(), "message %d", &i));
        // With 30000 messages the ring must end up holding 29980 to 29999: slot 0 has 29980 and
        // slot 19 has 29999.
        EXPECT_GE(i, count - 20);
        EXPECT_EQ(slot, i % 20);
    }
}

// ---- user-interface paths ------------------------------------------------------------------------

class UiPaths : public varstest::VarsTest {};

TEST_F(UiPaths, RecordsOfEveryPathRegister) {
    ASSERT_EQ(0u, start(data("paths.def")));
    // Registers run from 1 to 14 and record 0 is the top level, so UIInitPath fills 15 records;
    // the arrays have 16, the last kept as a guard with its 0x33 pattern.
    constexpr int kRegs = 14;
    // One record more than the caller needs, to see nothing is written past n.
    s_prm_path path[kRegs + 2];
    s_prm_base base[kRegs + 2];
    std::memset(path, 0x33, sizeof path);
    std::memset(base, 0x33, sizeof base);
    ASSERT_EQ(0u, UIInitPath(path, base));
    struct Row {
        int reg;
        const char* name;
        std::vector<int> chain;
    };
    // A chain lists the path registers from the outermost structure down to the register itself:
    // "b" is register 2 inside "deep", hence 1, 2. Unused entries hold -1, so "b" has eight of
    // them and "j", ten deep, has none.
    const Row rows[] = {
        {0, "", {}},
        {1, "deep", {1}},
        {2, "b", {1, 2}},
        {9, "i", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {10, "j", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {11, "s", {11}},
        {12, "averylong", {12}},
        {14, "v", {14}},
    };
    for (const Row& r : rows) {
        EXPECT_STREQ(r.name, path[r.reg].szName) << r.reg;
        EXPECT_STREQ(r.reg == 0 ? "" : "0", path[r.reg].szIndx) << r.reg;
        for (size_t k = 0; k < 10; ++k) {
            const int expected = k < r.chain.size() ? r.chain[k] : -1;
            EXPECT_EQ(expected, base[r.reg].PrmBase[k]) << "register " << r.reg << " entry " << k;
        }
    }
    // A full chain of ten has no end mark and nothing is written past it.
    const u8* past = reinterpret_cast<const u8*>(&base[kRegs + 1]);
    for (size_t i = 0; i < sizeof(s_prm_base); ++i) ASSERT_EQ(0x33, past[i]);
    const u8* pastPath = reinterpret_cast<const u8*>(&path[kRegs + 1]);
    for (size_t i = 0; i < sizeof(s_prm_path); ++i) ASSERT_EQ(0x33, pastPath[i]);
    EXPECT_EQ(kErrInvalidData, UIInitPath(nullptr, base));
}

TEST_F(UiPaths, PathRegisterOfAName) {
    ASSERT_EQ(0u, start(data("paths.def")));
    struct Case {
        const char* name;
        u32 code;
        int reg;  // expected path register when code is 0
    };
    // The register is that of the structure around the first name as written. "w" alone gives 11,
    // the record of "s", while "s[2].w" begins at the top level and gives 0; likewise "j" gives 9,
    // the record of "i", not its own 10.
    const Case cases[] = {
        {"z", 0, 0},
        {"s", 0, 0},
        {"s[2].w", 0, 0},
        {"w", 0, 11},
        {"dw", 0, 11},
        {"x", 0, 10},
        {"j", 0, 9},
        {"k", 0, 12},
        {"q", kErrAmbiguousPathDefinition, 0},
        {"nothing", kErrExpectedDefinitionSymbol, 0},
        {"s[9]", kErrInvalidNumInt, 0},
        {"", kErrResNotFound, 0},
        {nullptr, kErrResNotFound, 0},
    };
    for (const Case& c : cases) {
        // 0x77 is no register expected in the table, so it shows both that a success stored a
        // value and that a failure stored none.
        u8 reg = 0x77;
        EXPECT_EQ(c.code, UIGetPath(c.name, &reg)) << (c.name ? c.name : "(null)");
        if (c.code == 0) {
            EXPECT_EQ(c.reg, reg) << c.name;
        } else {
            EXPECT_EQ(0x77, reg) << "untouched on error";
        }
    }
}

TEST_F(UiPaths, WithoutDefinitionsOnlyTheTopLevelRecord) {
    // Attaches without loading a definition. UIInitPath still succeeds and writes record 0 alone,
    // so the second element must keep its fill pattern.
    attach();
    s_prm_path path[2];
    s_prm_base base[2];
    std::memset(path, 0x33, sizeof path);
    std::memset(base, 0x33, sizeof base);
    ASSERT_EQ(0u, UIInitPath(path, base));
    EXPECT_STREQ("", path[0].szName);
    EXPECT_EQ(-1, base[0].PrmBase[0]);
    EXPECT_EQ(0x33, reinterpret_cast<const u8*>(&path[1])[0]);
}

// ---- export names ------------------------------------------------------------------------------------

std::map<std::string, std::string> librarySymbols() {
    std::map<std::string, std::string> out;
    // Lists the dynamic symbols the library defines, one "address type name" per line, and maps
    // name to address. Lines with fewer fields are skipped. An empty map means the tool gave
    // nothing, which the caller treats as a failure.
    const std::string cmd = std::string("nm -D --defined-only ") + NX_COM_LIBRARY;
    // The deleter is pclose, so the pipe is closed and the child collected on each way out of the
    // function.
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    if (!p) return out;
    char line[512];
    while (std::fgets(line, sizeof line, p.get())) {
        // The widths in the sscanf format below are each one less than these sizes, leaving room
        // for the terminator.
        char addr[64], kind[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", addr, kind, name) == 3) out[name] = addr;
    }
    return out;
}

TEST(ErrExports, DecoratedNamesAndTheLibrary) {
    // The number after @ is the size of the arguments in bytes, four for each parameter in the
    // 32-bit stdcall naming: ReadSysErr takes four, hence @16, and WriteSysErr three, hence @12.
    const std::map<std::string, std::string> expected = {
        {"GetNxComErrorMsg", "_GetNxComErrorMsg@4"}, {"GetNxComExitError", "_GetNxComExitError@4"},
        {"WriteSysErr", "_WriteSysErr@12"},         {"RF_WriteSysErr", "_RF_WriteSysErr@12"},
        {"ReadSysErr", "_ReadSysErr@16"},           {"UIInitPath", "_UIInitPath@8"},
        {"UIGetPath", "_UIGetPath@8"},              {"CryptBuffer", "_CryptBuffer@12"},
    };
    ASSERT_EQ(expected.size(), kErrExportCount);
    const auto symbols = librarySymbols();
    ASSERT_FALSE(symbols.empty());
    for (u32 i = 0; i < kErrExportCount; ++i) {
        const ExportName& e = kErrExports[i];
        ASSERT_TRUE(expected.count(e.name)) << e.name;
        EXPECT_EQ(expected.at(e.name), e.decorated);
        ASSERT_TRUE(symbols.count(e.name)) << "not exported: " << e.name;
        if (e.alias) {
            // Equal addresses in the library's symbol table show that an alias is a second name
            // for the same code and not a copy of it.
            EXPECT_EQ(symbols.at(e.alias), symbols.at(e.name)) << e.name << " is not " << e.alias;
        }
    }
    EXPECT_FALSE(symbols.count("ConnectSysErrHand")) << "an inner step, not an export";
}

}  // namespace
