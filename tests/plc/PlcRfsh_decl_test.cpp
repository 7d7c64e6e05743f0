// The PLC refresh declarations over the installed fixture definition: the
// table of declarations and the runs they leave after the stop (whole arrays
// merged, a variable declared both ways refreshed as an output only, also
// when written "X[3]" and "X3", checksum outputs skipped, memory types kept
// apart, wide elements kept wide), the codes, the path expansion through "@"
// declarations, the fast rules with the I/O table, the pause of a long
// expansion, a stop that cannot get its buffers, the code dropped with the
// definitions, and the retain cells.
#include "PlcRfshFixture.h"

#include <atomic>
#include <functional>
#include <thread>

namespace {

using plctest::PlcTest;
using plctest::Var;

// One expected run. It names its first element rather than giving an offset, so the tables stay
// right when the fixture definition moves a variable; the loop turns the name into an offset
// through var().
struct RunWant {
    char dir;
    const char* first;  // the name of the run's first element
    u32 size;
    u32 count;
    u16 memType;
};

// Builds the text shown when the number of runs differs, for example "I@40x10s4 " for ten 4-byte
// input elements from offset 40. The direction is cast to char so that it prints as a letter and
// not as a number.
std::string describe(const std::vector<Gencode::CodeRun>& runs) {
    std::string s;
    for (const auto& r : runs)
        s += std::string(1, static_cast<char>(r.dir)) + "@" + std::to_string(r.offset) + "x" + std::to_string(r.count) +
             "s" + std::to_string(r.size) + " ";
    return s;
}

TEST_F(PlcTest, DeclarationTable) {
    using Decl = std::function<u32()>;
    // Both helpers return a call to be made later, so building the table declares nothing; the
    // declarations happen inside the loop, after that row's start. The pointers they capture are
    // string literals and outlive the table. In the set form the first letter of the symbol is the
    // direction ("IVAR" is VAR as an input), while the list form takes it as an argument.
    auto set = [](const char* s) { return [s] { return _PlcSetRegRfsh(s, 0); }; };
    auto list = [](const char* s, int n, char d) { return [=] { return _PlcDeclareRfshList(s, n, d, 0); }; };
    struct Case {
        const char* what;
        std::vector<Decl> decls;
        std::vector<RunWant> runs;
    };
    // Expected runs stand in ascending offset order, not in declaration order: BY is declared last
    // in its row but comes first. Neighbours merge when direction, element size and memory type
    // all agree, so X and Y become one run of 2. Y and RB agree as well, but RA with type 0x2000
    // lies between them and three runs remain. A member name is expanded under the selected paths,
    // so Iflags gives one run for axis2 and one for axis3; with no selection the missing indices
    // count as 0, as in mach0.axis0.pos.
    const Case cases[] = {
        {"whole array merged", {set("IVAR")}, {{'I', "VAR0", 4, 10, 0}}},
        {"I and Q keep Q", {set("IX"), set("QX")}, {{'Q', "X", 4, 1, 0}}},
        {"Q then I keeps Q", {list("X", 1, 'Q'), list("X", 1, 'I')}, {{'Q', "X0", 4, 1, 0}}},
        {"brackets and digits are one name", {set("IVAR[3]"), set("QVAR3")}, {{'Q', "VAR3", 4, 1, 0}}},
        {"list brackets then digits", {list("VAR[3]", 1, 'I'), list("VAR3", 1, 'Q')}, {{'Q', "VAR3", 4, 1, 0}}},
        {"index 0 written or not", {set("IX"), set("QX[0]")}, {{'Q', "X", 4, 1, 0}}},
        {"checksum output skipped", {set("QC")}, {}},
        {"checksum input kept", {set("IC")}, {{'I', "C", 4, 1, 0x6000}}},
        {"memory types stay apart", {set("IY"), set("IRA"), set("IRB")},
         {{'I', "Y", 4, 1, 0}, {'I', "RA", 4, 1, 0x2000}, {'I', "RB", 4, 1, 0}}},
        {"list from an index", {list("VAR[2]", 3, 'I')}, {{'I', "VAR2", 4, 3, 0}}},
        {"directions split a run", {list("VAR", 5, 'I'), list("VAR5", 5, 'Q')},
         {{'I', "VAR0", 4, 5, 0}, {'Q', "VAR5", 4, 5, 0}}},
        {"out of order declarations", {list("VAR6", 4, 'I'), list("VAR0", 6, 'I')}, {{'I', "VAR0", 4, 10, 0}}},
        {"gap keeps two runs", {list("VAR0", 2, 'I'), list("VAR4", 2, 'I')},
         {{'I', "VAR0", 4, 2, 0}, {'I', "VAR4", 4, 2, 0}}},
        {"sizes stay apart", {set("IX"), set("IY"), list("BY", 2, 'I')},
         {{'I', "BY0", 1, 2, 0}, {'I', "X", 4, 2, 0}}},
        {"wide elements stay wide", {set("Ibig")}, {{'I', "big0", 260, 2, 0}}},
        {"doubles", {list("DB1", 3, 'Q')}, {{'Q', "DB1", 8, 3, 0}}},
        {"member without path selection", {set("Ipos")}, {{'I', "mach0.axis0.pos", 8, 1, 0}}},
        {"member with path selection", {set("@mach.axis[2]"), set("@mach.axis3"), set("Iflags")},
         {{'I', "mach.axis2.flags", 4, 1, 0}, {'I', "mach.axis3.flags", 4, 1, 0}}},
        {"two levels", {set("@a[1].b[1]"), set("Iv")}, {{'I', "a1.b1.v", 4, 1, 0}}},
        {"direction 0 declares nothing", {list("VAR", 3, 0)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0u, _PlcStartRfshDeclaration(0, 0));
        // A refused declaration ends the test here, because the runs of a half-declared row would
        // only give misleading differences.
        for (const Decl& d : c.decls) ASSERT_EQ(0u, d());
        ASSERT_EQ(0u, _PlcStopRfshDeclaration(0));
        const auto got = plcRfshView().lastRuns;
        // This must be an assertion that stops the test: the loop below indexes the expected runs
        // with the index of the actual ones.
        ASSERT_EQ(c.runs.size(), got.size()) << describe(got);
        for (size_t i = 0; i < got.size(); ++i) {
            // Resolved again for each run, since the row holds just the name; var() itself reports
            // a name that the definition lacks.
            const Var v = var(c.runs[i].first);
            EXPECT_EQ(c.runs[i].dir, static_cast<char>(got[i].dir)) << i;
            EXPECT_EQ(static_cast<u32>(v.off), got[i].offset) << i;
            EXPECT_EQ(c.runs[i].size, got[i].size) << i;
            EXPECT_EQ(c.runs[i].count, got[i].count) << i;
            EXPECT_EQ(c.runs[i].memType, got[i].memType) << i;
        }
    }
}

// All rows share one declaration and run in table order, so what the accepted calls leave behind
// adds up and is checked after the loop.
TEST_F(PlcTest, DeclarationCodes) {
    ioTable({"IW0", "QW1"});
    struct Case {
        const char* what;
        std::function<u32()> call;
        u32 code;
    };
    // The first letter of a set symbol is the direction, so "IIW0" is the word IW0 as an input and
    // "QIW0" asks for the same word as an output. The codes tell the causes apart: 4101 for a
    // wrong direction or PLC type, 4105 for a bad count or a variable outside the image, 4106 for
    // a name that does not resolve, 4100 for an I/O word the table does not have, 4097 for an
    // index past the array and 4120 for a bare member name given as a list.
    const Case cases[] = {
        {"count 0", [] { return _PlcDeclareRfshList("VAR", 0, 'I', 0); }, 4105},
        {"count negative", [] { return _PlcDeclareRfshList("VAR", -3, 'I', 0); }, 4105},
        {"direction X", [] { return _PlcDeclareRfshList("VAR", 1, 'X', 0); }, 4101},
        {"set direction X", [] { return _PlcSetRegRfsh("XVAR", 0); }, 4101},
        {"beyond the image", [] { return _PlcSetRegRfsh("Inr", 0); }, 4105},
        {"list beyond the image", [] { return _PlcDeclareRfshList("nr", 1, 'Q', 0); }, 4105},
        {"unknown name", [] { return _PlcSetRegRfsh("Inosuch", 0); }, 4106},
        {"index past the array", [] { return _PlcDeclareRfshList("VAR8", 3, 'I', 0); }, 4097},
        {"member as a run", [] { return _PlcDeclareRfshList("flags", 1, 'I', 0); }, 4120},
        {"I/O word of its direction", [] { return _PlcSetRegRfsh("IIW0", 0); }, 0},
        {"I/O word of the other direction", [] { return _PlcSetRegRfsh("QIW0", 0); }, 4101},
        {"I/O output as input", [] { return _PlcDeclareRfshList("QW1", 1, 'I', 0); }, 4101},
        {"I/O word not in the table", [] { return _PlcSetRegRfsh("IIW7", 0); }, 4100},
        {"I/O word with a bad index", [] { return _PlcSetRegRfsh("IIW0x", 0); }, 4100},
        {"path selection beyond the image", [] { return _PlcSetRegRfsh("@nr", 0); }, 4105},
        {"path selection unknown", [] { return _PlcSetRegRfsh("@nosuch.x", 0); }, 4106},
        {"fast I/O word", [] { return _PlcSetRegRfsh("IIW0", 1); }, 0},
        {"fast I/O word other direction", [] { return _PlcSetRegRfsh("QIW0", 1); }, 4101},
        {"fast I/O word not in the table", [] { return _PlcDeclareRfshList("IW5", 1, 'I', 1); }, 4100},
        {"fast plain variable ignored", [] { return _PlcSetRegRfsh("QVAR", 1); }, 0},
        {"fast beyond the image", [] { return _PlcSetRegRfsh("Qnr", 1); }, 4105},
        {"PLC type 2", [] { return _PlcSetRegRfsh("IVAR", 2); }, 4101},
        {"null symbol", [] { return _PlcSetRegRfsh(nullptr, 0); }, 4106},
        {"over-long symbol", [] { return _PlcSetRegRfsh(std::string(400, 'a').c_str(), 0); }, 4106},
    };
    ASSERT_EQ(0u, _PlcStartRfshDeclaration(0, 0));
    for (const Case& c : cases) EXPECT_EQ(c.code, c.call()) << c.what;
    // The I/O words were checked and left to the ring refresh; the fast one waits for the stop.
    const PlcRfshView v = plcRfshView();
    // A failing list is not rolled back. VAR8 with count 3 asks for VAR8, VAR9 and VAR10; the
    // first two are already recorded when the third returns 4097.
    ASSERT_EQ(2u, v.runs.size());  // VAR8 and VAR9 before the failing VAR10
    EXPECT_EQ("IVAR8", v.runs[0].RfshName);
    // Fast words are kept without their direction letter, and the refused fast calls for QIW0 and
    // IW5 leave no entry.
    EXPECT_EQ(std::vector<std::string>{"IW0"}, v.fastWords);
}

TEST_F(PlcTest, FastStopDeclaresTheWordsOfTheTable) {
    ioTable({"IW0", "QW1", "IW2"});
    ASSERT_EQ(0u, _PlcStartRfshDeclaration(0, 0));
    ASSERT_EQ(0u, _PlcStopRfshDeclaration(0));
    ASSERT_EQ(0u, _PlcStartRfshDeclaration(0, 1));
    ASSERT_EQ(0u, _PlcSetRegRfsh("IIW0", 1));
    ASSERT_EQ(0u, _PlcDeclareRfshList("QW1", 1, 'Q', 1));
    ASSERT_EQ(0u, _PlcSetRegRfsh("IIW0", 1));  // once only
    ASSERT_EQ(0u, _PlcStopRfshDeclaration(1));
    // The stop hands the collected words to the I/O refresh. One input word and one output word
    // were declared, and the repeated IW0 does not raise its count to 2.
    IoRefreshStats st = ioRefreshStats();
    EXPECT_EQ(1u, st.rows[1]);
    EXPECT_EQ(1u, st.rows[3]);
    // A word that left the table meanwhile fails the stop.
    ASSERT_EQ(0u, _PlcSetRegRfsh("IIW2", 1));
    // IW2 was accepted against the old table. Replacing the table before the stop shows that the
    // stop looks the words up again and does not rely on the earlier check.
    ioTable({"IW0"});
    EXPECT_EQ(4100u, _PlcStopRfshDeclaration(1));
    EXPECT_TRUE(plcRfshView().fastWords.empty());
    // A slow start empties the fast rows.
    ASSERT_EQ(0u, _PlcStartRfshDeclaration(0, 0));
    st = ioRefreshStats();
    EXPECT_EQ(0u, st.rows[1]);
    EXPECT_EQ(0u, st.rows[3]);
}

// The fast PLC keeps only retained outputs, and only where battery RAM
// takes them; checksummed ones are the writers' job.
TEST_F(PlcTest, FastRetainedOutputsNeedBatteryRam) {
    ASSERT_EQ(0u, _PlcStartRfshDeclaration(0, 1));
    ASSERT_EQ(0u, _PlcSetRegRfsh("QRA", 1));
    // Without battery RAM the call still returns 0; the declaration is dropped silently, so a
    // caller cannot tell from the code.
    EXPECT_TRUE(plcRfshView().pending.empty());
    // The function maps an offset to its block of 32768 bytes: 32767 gives 0 and 32768 gives 1.
    const PlcBatteryRam seam{true, [](u32 off) { return off / 32768; }};
    plcRfshSetBatteryRam(&seam);
    ASSERT_EQ(0u, _PlcSetRegRfsh("QRA", 1));
    ASSERT_EQ(0u, _PlcSetRegRfsh("IRA", 1));
    ASSERT_EQ(0u, _PlcSetRegRfsh("QC", 1));
    ASSERT_EQ(0u, _PlcSetRegRfsh("QX", 1));
    // One entry comes from five calls. The first QRA came before the battery RAM, IRA is an input,
    // QC is checksummed and QX is not retained. The pending name carries the index 0 although it
    // was declared without one.
    EXPECT_EQ(std::vector<std::string>{"QRA0"}, plcRfshView().pending);
    ASSERT_EQ(0u, _PlcStopRfshDeclaration(1));
    EXPECT_TRUE(plcRfshView().pending.empty());
}

TEST_F(PlcTest, LongExpansionPausesBeforeEvery101stSymbol) {
    // Static so that the pause function, a lambda without captures, can reach it; set to 0 below
    // because a static keeps its value when the test is repeated in one process.
    static int pauses;
    pauses = 0;
    plcRfshSetPause([] { ++pauses; });
    ASSERT_EQ(0u, _PlcStartRfshDeclaration(0, 0));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0u, _PlcSetRegRfsh("ISCAT", 0));  // 192 pending
    ASSERT_EQ(0u, _PlcSetRegRfsh("IVAR", 0));                              // 202
    // Repeated declarations stay in the pending list until the stop: 3 times 64 elements of SCAT
    // plus 10 of VAR make 202, just enough for a second pause.
    ASSERT_EQ(202u, plcRfshView().pending.size());
    ASSERT_EQ(0u, _PlcStopRfshDeclaration(0));
    EXPECT_EQ(2, pauses);  // before the 101st and the 202nd
    const auto runs = plcRfshView().lastRuns;
    // The duplicates collapse during the expansion, so SCAT ends as one run of 64 elements and not
    // 192.
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(10u, runs[0].count);
    EXPECT_EQ(64u, runs[1].count);
}

TEST_F(PlcTest, FailedExpansionReturnsItsCodeAndFreesThePendingList) {
    ASSERT_EQ(0u, _PlcStartRfshDeclaration(0, 0));
    ASSERT_EQ(0u, _PlcSetRegRfsh("IX", 0));
    ASSERT_EQ(0u, _PlcSetRegRfsh("IVAR", 0));
    // The definitions change before the stop: VAR is gone, X is still there.
    ASSERT_EQ(0u, _PlcInitCom(writeDef("small.def", "word IO[4];\ndword X;\n").c_str(), nullptr));
    // The pending names are expanded in order, so X succeeds and the missing VAR then ends the
    // stop with its code.
    EXPECT_EQ(4106u, _PlcStopRfshDeclaration(0));
    const PlcRfshView v = plcRfshView();
    EXPECT_TRUE(v.pending.empty());
    ASSERT_EQ(1u, v.runs.size());  // what was built before the failure stays
    EXPECT_EQ("IX0", v.runs[0].RfshName);  // a name without an index stands for its array
    // The stop gives up before it generates code, so the surviving run for X has no read code
    // behind it.
    EXPECT_FALSE(v.hasRead);
}

TEST_F(PlcTest, StopWithoutBuffersKeepsNoneAndASecondStopSucceeds) {
    ASSERT_EQ(0u, _PlcStartRfshDeclaration(0, 0));
    ASSERT_EQ(0u, _PlcDeclareRfshList("VAR", 4, 'I', 0));
    ASSERT_EQ(0u, _PlcDeclareRfshList("WD", 4, 'Q', 0));
    static int calls;
    calls = 0;
    // The first request gets a real buffer and the second fails. The stop therefore already holds
    // one direction's buffer when it has to give up, and must publish neither: code for one
    // direction alone would refresh half of the declaration.
    plcRfshSetBufferAlloc([](u32 bytes) -> Gencode::BufferPtr {
        return ++calls == 2 ? nullptr : Gencode::allocBuffer(bytes);
    });
    EXPECT_EQ(4110u, _PlcStopRfshDeclaration(0));
    PlcRfshView v = plcRfshView();
    EXPECT_FALSE(v.hasRead);
    EXPECT_FALSE(v.hasWrite);
    EXPECT_FALSE(v.readPending);
    _PlcRfshRegRead();  // nothing to run
    _PlcRfshRegWrite();
    plcRfshSetBufferAlloc(nullptr);
    // No new declaration is needed, because the failed stop keeps the runs it had built; with the
    // default allocator back, the same runs now get their code.
    ASSERT_EQ(0u, _PlcStopRfshDeclaration(0));
    v = plcRfshView();
    EXPECT_TRUE(v.hasRead);
    EXPECT_TRUE(v.hasWrite);
    EXPECT_TRUE(v.readPending);
}

TEST_F(PlcTest, WideAndOddElementsGenerateNoCode) {
    ASSERT_EQ(0u, _PlcStartRfshDeclaration(0, 0));
    // Code is generated for elements of 1, 2, 4 and 8 bytes. Runs of 260 and 62 bytes are still
    // listed in lastRuns but produce no copy, so a declaration of nothing else leaves both
    // directions without code.
    ASSERT_EQ(0u, _PlcSetRegRfsh("Ibig", 0));
    ASSERT_EQ(0u, _PlcSetRegRfsh("Qmach", 0));  // a 62-byte structure
    ASSERT_EQ(0u, _PlcStopRfshDeclaration(0));
    const PlcRfshView v = plcRfshView();
    ASSERT_EQ(2u, v.lastRuns.size());
    EXPECT_EQ(260u, v.lastRuns[0].size);
    EXPECT_EQ(62u, v.lastRuns[1].size);
    EXPECT_FALSE(v.hasRead);
    EXPECT_FALSE(v.hasWrite);
    // Nothing of area 0 reaches the image.
    std::memset(area0(), 0x5A, areaBytes());
    std::memset(image(), 0, imageBytes());
    InitPlcRfshRegRead();
    InternalFinishRfshRegRead();
    for (u32 i = 0; i < imageBytes(); ++i) ASSERT_EQ(0, image()[i]) << i;
}

TEST_F(PlcTest, FreedDefinitionsDropTheCode) {
    ASSERT_EQ(0u, _PlcStartRfshDeclaration(0, 0));
    ASSERT_EQ(0u, _PlcDeclareRfshList("VAR", 10, 'I', 0));
    ASSERT_EQ(0u, _PlcDeclareRfshList("W", 8, 'Q', 0));
    // The retain heap has to be set up before a retain variable is declared, since the declaration
    // takes its cell from there.
    ASSERT_EQ(0u, InitPlcRetainHeap());
    u32 keep = 0;
    ASSERT_EQ(0u, _PlcSetRetainRfsh(&keep, 4, 0));
    ASSERT_EQ(0u, _PlcStopRfshDeclaration(0));
    PlcRfshView v = plcRfshView();
    // All five flags must be set first, otherwise the check after the drop would pass without
    // proving anything.
    ASSERT_TRUE(v.hasRead && v.hasWrite && v.hasRetainSlow && v.readPending && v.writePending);
    FreeDefcnInfo();
    v = plcRfshView();
    EXPECT_FALSE(v.hasRead || v.hasWrite || v.hasRetainSlow || v.readPending || v.writePending);
    // The runners and the ring refresh find nothing to run.
    _PlcRfshRegRead();
    _PlcRfshRegWrite();
    _PlcRfshRetainAddress();
    // Starting a new read pass must not set the pending flag when there is no code to run.
    InitPlcRfshRegRead();
    EXPECT_FALSE(plcRfshView().readPending);
    // A new installation gives a new declaration.
    ASSERT_EQ(0u, _PlcInitCom(varstest::fixture("plc.def").c_str(), nullptr));
    ASSERT_EQ(0u, _PlcStartRfshDeclaration(0, 0));
    ASSERT_EQ(0u, _PlcDeclareRfshList("VAR", 10, 'I', 0));
    ASSERT_EQ(0u, _PlcStopRfshDeclaration(0));
    EXPECT_TRUE(plcRfshView().hasRead);
}

// The refresh runs the code from another thread while the PLC re-declares
// and the definitions drop the code: every swap happens under the global
// lock, so the runner never sees a chunk without its buffer.
TEST_F(PlcTest, RunnersAndRedeclarationsFromTwoThreads) {
    ASSERT_EQ(0u, InitPlcRetainHeap());
    alignas(8) u32 keep[4] = {};
    std::atomic<bool> stop{false};
    std::atomic<u32> passes{0};
    // One turn mixes both ways of running the code: a single step through the export, then the
    // rest through the finish hook. Both can therefore meet a swap made by the main thread.
    std::thread refresh([&] {
        while (!stop.load()) {
            InitPlcRfshRegRead();
            _PlcRfshRegRead();
            InternalFinishRfshRegRead();
            InitPlcRfshRegWrite();
            InternalFinishRfshRegWrite();
            _PlcRfshRetainAddress();
            passes.fetch_add(1);
        }
    });
    for (int round = 0; round < 60; ++round) {
        // Takes the values 0 to 4 in turn, so the code is regenerated under changing settings
        // while the other thread runs it.
        InputInRedirTab = static_cast<u16>(round % 5);
        ASSERT_EQ(0u, _PlcStartRfshDeclaration(0, 0));
        ASSERT_EQ(0u, _PlcDeclareRfshList("BULK", 400, 'I', 0));
        ASSERT_EQ(0u, _PlcDeclareRfshList("DBL", 50, 'Q', 0));
        // Puts the heap back to its start, so the four cells of this round take the same places as
        // those of the round before instead of using up its 64 bytes.
        ASSERT_EQ(0u, InitPlcRetainHeap());
        for (u32& k : keep) ASSERT_EQ(0u, _PlcSetRetainRfsh(&k, 4, 0));
        ASSERT_EQ(0u, _PlcStopRfshDeclaration(0));
        // In rounds 0, 3, 6 and so on the fresh code is dropped at once, so the runner also meets
        // the state with no code at all.
        if (round % 3 == 0) plcRfshForgetCode();
    }
    while (passes.load() < 10) std::this_thread::yield();
    stop = true;
    // The thread uses the flags and, through the retain code, the variables on this stack, so it
    // has to end before the function returns.
    refresh.join();
    SUCCEED() << passes.load() << " passes";
}

// ---- retain cells ----------------------------------------------------------------------

TEST_F(PlcTest, RetainCellsAlignedByAddressAndRestored) {
    const Var heap = var("PLCRETAINAREA");
    ASSERT_EQ(2, heap.off % 4);  // the free pointer starts at 4k + 2
    ASSERT_EQ(0u, InitPlcRetainHeap());
    PlcRfshView v = plcRfshView();
    ASSERT_EQ(area0() + heap.off, v.heapBase);
    ASSERT_EQ(64u, v.heapFree);
    // The cell's old content becomes the variable's value.
    u8* cell4 = area0() + heap.off + 2;
    const u32 stored = 0xDEADBEEF;
    // The value has to be in the cell before the declaration, because declaring is what copies the
    // cell into the variable.
    std::memcpy(cell4, &stored, 4);
    alignas(8) u32 vars[3] = {1, 2, 3};
    ASSERT_EQ(0u, _PlcSetRetainRfsh(&vars[0], 4, 0));
    EXPECT_EQ(stored, vars[0]);
    ASSERT_EQ(0u, _PlcSetRetainRfsh(&vars[1], 4, 0));
    ASSERT_EQ(0u, _PlcSetRetainRfsh(&vars[2], 4, 0));
    // A size that is no power of two: its cells are aligned to multiples of 3, and no copy
    // template fits it.
    struct Odd {
        u8 b[3];
    } odd[2] = {{{7, 8, 9}}, {{10, 11, 12}}};
    ASSERT_EQ(0u, _PlcSetRetainRfsh(&odd[0], 3, 0));
    ASSERT_EQ(0u, _PlcSetRetainRfsh(&odd[1], 3, 0));
    EXPECT_EQ(0, odd[1].b[0]);  // the fresh cells held 0
    // Declaring overwrote both structures with the zeros of their cells, so the test values are
    // set again for the save below.
    odd[0] = {{7, 8, 9}};
    odd[1] = {{10, 11, 12}};
    alignas(8) double d = 0;
    ASSERT_EQ(0u, _PlcSetRetainRfsh(&d, 8, 0));
    v = plcRfshView();
    // Variables that follow one another in memory, with cells that do too, share one entry: three
    // of 4 bytes, two of 3 bytes and the double make six variables in three entries.
    ASSERT_EQ(3u, v.retain[0].size());
    EXPECT_EQ(cell4, v.retain[0][0].pShared);
    EXPECT_EQ(3u, v.retain[0][0].dwCount);
    EXPECT_EQ(2u, v.retain[0][1].dwCount);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(v.retain[0][1].pShared) % 3);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(v.retain[0][2].pShared) % 8);
    // Sizes without a copy template are saved as bytes.
    const auto code = plcRetainCodeRuns(v.retain[0], area0());
    ASSERT_EQ(3u, code.size());
    EXPECT_EQ(4u, code[0].size);
    EXPECT_EQ(3u, code[0].count);
    EXPECT_EQ(1u, code[1].size);
    EXPECT_EQ(6u, code[1].count);
    EXPECT_EQ(8u, code[2].size);
    // Codes: size 0, no address, no cell left.
    EXPECT_EQ(4101u, _PlcSetRetainRfsh(&vars[0], 0, 0));
    EXPECT_EQ(4105u, _PlcSetRetainRfsh(nullptr, 4, 0));
    u8 big[64];
    // The 64-byte heap has already given up 2 bytes of padding, 12 for the words, 6 for the
    // structures and 8 for the double. At most 36 are left, so 40 cannot fit even before
    // alignment.
    EXPECT_EQ(4109u, _PlcSetRetainRfsh(big, 40, 0));
    // Saved by the retain code, every size included.
    ASSERT_EQ(0u, _PlcStopRfshDeclaration(0));
    vars[0] = 0x11111111;
    vars[1] = 0x22222222;
    vars[2] = 0x33333333;
    odd[1].b[2] = 99;
    d = 2.5;
    _PlcRfshRetainAddress();
    // A PLC that declares the same variables in the same order gets them back.
    ASSERT_EQ(0u, _PlcStartRfshDeclaration(0, 0));
    // Cells carry no names; a variable finds its value by position alone. Setting up the heap
    // again restarts the allocation, and the same sizes in the same order then reach the same
    // cells.
    ASSERT_EQ(0u, InitPlcRetainHeap());
    alignas(8) u32 again[3] = {};
    Odd oddAgain[2] = {};
    alignas(8) double dAgain = 0;
    for (auto& x : again) ASSERT_EQ(0u, _PlcSetRetainRfsh(&x, 4, 0));
    for (auto& x : oddAgain) ASSERT_EQ(0u, _PlcSetRetainRfsh(&x, 3, 0));
    ASSERT_EQ(0u, _PlcSetRetainRfsh(&dAgain, 8, 0));
    EXPECT_EQ(0x11111111u, again[0]);
    EXPECT_EQ(0x22222222u, again[1]);
    EXPECT_EQ(0x33333333u, again[2]);
    EXPECT_EQ(7, oddAgain[0].b[0]);
    EXPECT_EQ(11, oddAgain[1].b[1]);
    EXPECT_EQ(99, oddAgain[1].b[2]);
    EXPECT_EQ(2.5, dAgain);
}

TEST_F(PlcTest, FastRetainListRunsBeforeTheSlowOne) {
    ASSERT_EQ(0u, InitPlcRetainHeap());
    ASSERT_EQ(0u, _PlcStartRfshDeclaration(0, 0));
    alignas(8) u32 slow = 0, fast = 0;
    ASSERT_EQ(0u, _PlcSetRetainRfsh(&slow, 4, 0));
    ASSERT_EQ(0u, _PlcStopRfshDeclaration(0));
    ASSERT_EQ(0u, _PlcStartRfshDeclaration(0, 1));
    ASSERT_EQ(0u, _PlcSetRetainRfsh(&fast, 4, 1));
    ASSERT_EQ(0u, _PlcStopRfshDeclaration(1));
    // The fast start and stop leave the slow retain code in place, and both lists are empty
    // because each stop turns its own list into code.
    const PlcRfshView v = plcRfshView();
    EXPECT_TRUE(v.hasRetainSlow);
    EXPECT_TRUE(v.hasRetainFast);
    EXPECT_TRUE(v.retain[0].empty() && v.retain[1].empty());
    slow = 5;
    fast = 6;
    _PlcRfshRetainAddress();
    const Var heap = var("PLCRETAINAREA");
    u32 cells[2];
    // The fast start does not rewind the heap: the slow cell sits at heap + 2 and the fast one
    // follows at heap + 6, so one copy of 8 bytes reads both.
    std::memcpy(cells, area0() + heap.off + 2, 8);
    EXPECT_EQ(5u, cells[0]);
    EXPECT_EQ(6u, cells[1]);
}

TEST_F(PlcTest, RetainHeapNeedsAByteArrayAtTheTop) {
    // No cell without a heap.
    _PlcFreeRfshDeclaration(0);
    alignas(8) u32 x = 0;
    ASSERT_EQ(0u, InitPlcRetainHeap());
    ASSERT_EQ(0u, _PlcSetRetainRfsh(&x, 4, 0));
    // The name exists but as an array of dwords. The set-up accepts that with code 0, so the
    // unusable heap shows first when a variable asks for a cell and gets 4109.
    ASSERT_EQ(0u, _PlcInitCom(writeDef("noheap.def", "dword PLCRETAINAREA[4];\nword IO[4];\n").c_str(), nullptr));
    EXPECT_EQ(0u, InitPlcRetainHeap());  // wrong shape: an empty heap, code 0
    EXPECT_EQ(4109u, _PlcSetRetainRfsh(&x, 4, 0));
    ASSERT_EQ(0u, _PlcInitCom(writeDef("none.def", "word IO[4];\n").c_str(), nullptr));
    // A missing name is reported by the set-up itself, unlike the wrong shape above, and the heap
    // stays empty after it.
    EXPECT_EQ(4106u, InitPlcRetainHeap());
    EXPECT_EQ(4109u, _PlcSetRetainRfsh(&x, 4, 0));
}

}  // namespace
