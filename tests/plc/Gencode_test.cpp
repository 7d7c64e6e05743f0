// Tests of the PLC refresh code generator, on both backends: the exact bytes
// of the x86-64 forms, the chunk protocol, the pad, the page selection of
// retained outputs and cells (over a battery-RAM window of the test's own),
// the sizes and counts, odd element sizes, the W^X seal, 8-byte elements
// never seen half copied, and the property test of random runs on guarded
// areas against a plain reference copier.
#include "Gencode.h"
#include "GencodeInternal.h"
#include "TestEnv.h"
#include "Vars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

using namespace Gencode;

namespace {

// Turns lists of runs into copy routines and checks both the code and its effect on memory. A test
// sizes its runs, allocates a buffer of that size, generates into it, then runs it whole with
// runRoutine or chunk by chunk, handing each result of runChunk to the next call. Byte comparisons
// apply only where the buffer is native, while the copied memory is checked on both backends. The
// image pointer, the forced backend and the seams are process-wide, so the fixtures set them
// before a test and put them back after it.
std::size_t pageBytes() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// `bytes` (a multiple of the page size) of read-write memory between two
// inaccessible pages, so a copy past either end faults.
class GuardedArea {
public:
    explicit GuardedArea(std::size_t bytes) : bytes_(bytes) {
        // The whole range is first reserved without access and only its middle is opened, so 16
        // pages of data take 18 pages of addresses. A size that is not a multiple of the page
        // would leave accessible bytes between the end of the data and the rear guard. Anonymous
        // memory starts as zeros, which many tests rely on when they expect an untouched byte to
        // be 0.
        const std::size_t p = pageBytes();
        total_ = bytes + 2 * p;
        void* m = mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::abort();
        base_ = static_cast<u8*>(m);
        if (mprotect(base_ + p, bytes, PROT_READ | PROT_WRITE) != 0) std::abort();
        data_ = base_ + p;
    }
    ~GuardedArea() { munmap(base_, total_); }
    // The destructor unmaps the range, so a copy would unmap it a second time.
    GuardedArea(const GuardedArea&) = delete;
    GuardedArea& operator=(const GuardedArea&) = delete;
    u8* data() const { return data_; }
    std::size_t size() const { return bytes_; }
    void fill(std::mt19937& rng) {
        for (std::size_t i = 0; i < bytes_; ++i) data_[i] = static_cast<u8>(rng());
    }

private:
    std::size_t bytes_, total_;
    u8* base_;
    u8* data_;
};

// Builds expected code bytes.
struct Bytes {
    std::vector<u8> v;
    // Takes ints so that literals such as 0xB8 need no cast, and returns the object so that
    // opcodes and operands chain in the order in which they stand in memory.
    Bytes& operator()(std::initializer_list<int> b) {
        for (int x : b) v.push_back(static_cast<u8>(x));
        return *this;
    }
    Bytes& addr(const void* p) { return imm64(reinterpret_cast<std::uintptr_t>(p)); }
    Bytes& imm64(u64 x) {
        // Lowest byte first, as x86-64 stores immediates: 10 becomes 0A followed by seven zero
        // bytes.
        for (int i = 0; i < 8; ++i) v.push_back(static_cast<u8>(x >> (8 * i)));
        return *this;
    }
    Bytes& imm32(u32 x) {
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<u8>(x >> (8 * i)));
        return *this;
    }
    // Twelve bytes: two of opcode, the eight-byte value, then C3 90. The value is what the chunk
    // returns, so zero here means no further chunk, where an earlier chunk carries the address of
    // the next one.
    Bytes& lastEnd() { return (*this)({0x48, 0xB8}).imm64(0)({0xC3, 0x90}); }
};

// Gives an empty vector when the buffer has no native code, so comparisons with expected bytes
// belong behind a check of native().
std::vector<u8> code(const Buffer& b) {
    u32 n = 0;
    const u8* p = codeBytes(b, &n);
    return p ? std::vector<u8>(p, p + n) : std::vector<u8>{};
}

// The parameter order differs from the field order of CodeRun: the boundary flag and memory type
// come last here so that they can default, but stand second and third in the struct.
CodeRun run(u8 dir, u32 size, u32 count, u32 offset, bool boundary = false, u16 memType = 0) {
    return CodeRun{dir, static_cast<u8>(boundary ? 1 : 0), memType, size, count, offset};
}

struct Generated {
    BufferPtr in, out;
};

// Sizes and allocates each direction by itself. A direction that needs no bytes keeps a null
// pointer, which is passed on to genRfshCode as it is. The result owns the buffers, so it has to
// outlive the chunks taken from them.
Generated generate(const std::vector<CodeRun>& runs, u8* area0, u8* image) {
    Generated g;
    const CodeSize si = rfshCodeSize(runs, 'I');
    const CodeSize so = rfshCodeSize(runs, 'Q');
    if (si.bytes) g.in = allocBuffer(si.bytes);
    if (so.bytes) g.out = allocBuffer(so.bytes);
    genRfshCode(g.in.get(), g.out.get(), runs, area0, image);
    return g;
}

// The permissions of the mapping that holds p, as /proc/self/maps says ("r-xp").
std::string permsOf(const void* p) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    while (std::getline(maps, line)) {
        unsigned long lo = 0, hi = 0;
        char perms[8] = {};
        // The upper address of a mapping is exclusive. The width of 7 leaves room for the
        // terminating zero in the array of 8. An address in no listed mapping gives an empty
        // string, which the caller catches by asserting a length of 4.
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && a >= lo && a < hi) return perms;
    }
    return "";
}

// Each test: its own namespace and root, a PLC image present (the sizes ask
// for one), and the backend under test for the buffers it allocates.
class GencodeTest : public ::testing::TestWithParam<Backend> {
protected:
    // The image has to be installed before a test asks for sizes, since without one rfshCodeSize
    // reports nothing at all. The backend is forced before the first allocation because a buffer
    // takes its backend when it is allocated.
    void SetUp() override {
        savedImage_ = cram_image;
        cram_image = image_.data();
        forceBackend(GetParam());
    }
    // Runs before the members are destroyed, so neither cram_image nor the battery-RAM seam is
    // left pointing into a fixture that has gone. gtest calls it after a failed assertion too.
    void TearDown() override {
        clearForcedBackend();
        setBatteryRamSeam(nullptr);
        setStartMisalignSeam(0);
        cram_image = savedImage_;
    }
    // Asks the buffer and not the test parameter, because a buffer requested as native becomes an
    // interpreted one when executable memory is refused.
    bool native(const Buffer& b) const { return backendOf(b) == Backend::kNative; }

    nxtest::ScopedNxEnv env_{"gencode"};
    GuardedArea area0_{16 * pageBytes()};
    GuardedArea image_{16 * pageBytes()};
    u8* savedImage_ = nullptr;
};

// ---- the forms, byte for byte -------------------------------------------------------

TEST_P(GencodeTest, LoneWordInputIsOneWordCopyThenTheLastEnd) {
    u8* a = area0_.data();
    u8* i = image_.data();
    a[0x100] = 0x34;
    a[0x101] = 0x12;
    const std::vector<CodeRun> runs{run('I', 2, 1, 0x100)};
    Generated g = generate(runs, a, i);
    ASSERT_TRUE(g.in);
    EXPECT_FALSE(g.out);
    if (native(*g.in)) {
        // The whole routine is 32 bytes: two ten-byte instructions, each with the full eight-byte
        // address, and the twelve-byte end. A lone element needs no save or restore around it.
        Bytes want;
        want({0x66, 0xA1}).addr(a + 0x100)({0x66, 0xA3}).addr(i + 0x100).lastEnd();
        EXPECT_EQ(code(*g.in), want.v);
    }
    Chunk c = firstChunk(*g.in);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(runChunk(*g.in, c), nullptr);
    EXPECT_EQ(i[0x100], 0x34);
    EXPECT_EQ(i[0x101], 0x12);
    EXPECT_EQ(i[0xFF], 0);
    EXPECT_EQ(i[0x102], 0);
}

TEST_P(GencodeTest, RunOfTenDwordsIsSavedStringMoveRestoredAtTheEnd) {
    u8* a = area0_.data();
    u8* i = image_.data();
    for (int k = 0; k < 40; ++k) a[0x200 + k] = static_cast<u8>(k + 1);
    const std::vector<CodeRun> runs{run('I', 4, 10, 0x200)};
    Generated g = generate(runs, a, i);
    ASSERT_TRUE(g.in);
    if (native(*g.in)) {
        Bytes want;
        // The count loaded is in elements, so it is 10 and not 40. The restore takes the registers
        // in the reverse order of the save, 51 56 57 against 5F 5E 59, as a stack requires.
        want({0x51, 0x56, 0x57})({0x48, 0xB9}).imm64(10)({0x48, 0xBE}).addr(a + 0x200)({0x48, 0xBF}).addr(i + 0x200)(
            {0xFC, 0xF3, 0xA5})({0x5F, 0x5E, 0x59})
            .lastEnd();
        EXPECT_EQ(code(*g.in), want.v);
    }
    runRoutine(*g.in);
    EXPECT_EQ(std::memcmp(a + 0x200, i + 0x200, 40), 0);
    EXPECT_EQ(i[0x200 + 40], 0);
}

// The copy and run forms of each element size, with the string move of each.
TEST_P(GencodeTest, EveryElementSizeHasItsCopyAndRunForm) {
    struct Case {
        u32 size;
        std::vector<u8> load, store, move;
    };
    const Case cases[] = {
        {1, {0xA0}, {0xA2}, {0xF3, 0xA4}},
        {2, {0x66, 0xA1}, {0x66, 0xA3}, {0xF3, 0x66, 0xA5}},
        {4, {0xA1}, {0xA3}, {0xF3, 0xA5}},
        {8, {0x48, 0xA1}, {0x48, 0xA3}, {0xF3, 0x48, 0xA5}},
    };
    u8* a = area0_.data();
    u8* i = image_.data();
    std::mt19937 rng(7);
    area0_.fill(rng);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The lone element comes first, so the expected code has the save only after its copy, in
        // front of the run that needs it. Five elements are enough to get the run form.
        const std::vector<CodeRun> runs{run('Q', c.size, 1, 0x400), run('Q', c.size, 5, 0x800)};
        std::memset(i, 0x5A, image_.size());
        Generated g = generate(runs, a, i);
        ASSERT_TRUE(g.out);
        if (native(*g.out)) {
            Bytes want;
            want.v.insert(want.v.end(), c.load.begin(), c.load.end());
            want.addr(i + 0x400);
            want.v.insert(want.v.end(), c.store.begin(), c.store.end());
            want.addr(a + 0x400)({0x51, 0x56, 0x57})({0x48, 0xB9}).imm64(5)({0x48, 0xBE}).addr(i + 0x800)({0x48, 0xBF}).addr(
                a + 0x800)({0xFC});
            want.v.insert(want.v.end(), c.move.begin(), c.move.end());
            want({0x5F, 0x5E, 0x59}).lastEnd();
            EXPECT_EQ(code(*g.out), want.v);
        }
        runRoutine(*g.out);
        for (u32 k = 0; k < c.size; ++k) EXPECT_EQ(a[0x400 + k], 0x5A);
        for (u32 k = 0; k < 5 * c.size; ++k) EXPECT_EQ(a[0x800 + k], 0x5A);
        // Area 0 is filled once and not between cases, so this check needs the sizes in ascending
        // order. After size 4 the bytes 0x400 to 0x403 hold 0x5A and 0x404 is still the random
        // one; had size 8 come earlier, 0x404 would already hold 0x5A.
        EXPECT_NE(a[0x400 + c.size], 0x5A);
    }
}

// ---- chunks ------------------------------------------------------------------------

TEST_P(GencodeTest, TwoInputChunksReturnTheNextChunkThenNone) {
    u8* a = area0_.data();
    u8* i = image_.data();
    std::memset(a, 0x11, 0x1000);
    // The marked run covers 0x10 to 0x1B, three dwords, and as an input it still belongs to the
    // chunk that it closes. The single byte at 0x40 is all that remains for the second chunk.
    const std::vector<CodeRun> runs{run('I', 4, 3, 0x10, true), run('I', 1, 1, 0x40)};
    Generated g = generate(runs, a, i);
    ASSERT_TRUE(g.in);
    Chunk first = firstChunk(*g.in);
    ASSERT_NE(first, nullptr);
    Chunk second = runChunk(*g.in, first);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(i[0x10], 0x11);
    EXPECT_EQ(i[0x1B], 0x11);
    EXPECT_EQ(i[0x40], 0) << "the second chunk has not run yet";
    if (native(*g.in)) {
        // The first chunk ends with the restore, then 48 B8 a C3 90 where a is the 90.
        const std::vector<u8> c = code(*g.in);
        const u8* start = codeBytes(*g.in, nullptr);
        const auto at = static_cast<std::size_t>(static_cast<const u8*>(second) - start);
        ASSERT_LT(at, c.size());
        EXPECT_EQ(c[at], 0x90);
        EXPECT_EQ(c[at - 1], 0xC3);
        Bytes end;
        end({0x5F, 0x5E, 0x59})({0x48, 0xB8}).addr(second);
        // The expected tail is 3 + 2 + 8 = 13 bytes and ends just before the C3 at index at - 1,
        // so the comparison starts at index at - 14.
        EXPECT_TRUE(std::equal(end.v.begin(), end.v.end(), c.begin() + static_cast<long>(at - 1 - end.v.size())));
        EXPECT_EQ(start, first);
    }
    EXPECT_EQ(runChunk(*g.in, second), nullptr);
    EXPECT_EQ(i[0x40], 0x11);
}

// Output chunks open with the run that carries the boundary.
TEST_P(GencodeTest, OutputBoundaryOpensTheChunkWithItsRun) {
    u8* a = area0_.data();
    u8* i = image_.data();
    std::memset(i, 0x22, 0x1000);
    // The first run is a chunk of its own. The marked one opens the second chunk and takes the run
    // at 0x80 along, so after one call only 0x10 is copied. The four words then end at 0x27 and
    // the eight-byte element at 0x87.
    const std::vector<CodeRun> runs{run('Q', 2, 1, 0x10), run('Q', 2, 4, 0x20, true), run('Q', 8, 1, 0x80)};
    Generated g = generate(runs, a, i);
    ASSERT_TRUE(g.out);
    Chunk c = firstChunk(*g.out);
    c = runChunk(*g.out, c);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(a[0x10], 0x22);
    EXPECT_EQ(a[0x20], 0);
    EXPECT_EQ(a[0x80], 0);
    EXPECT_EQ(runChunk(*g.out, c), nullptr);
    EXPECT_EQ(a[0x27], 0x22);
    EXPECT_EQ(a[0x87], 0x22);
    EXPECT_EQ(a[0x88], 0);
}

// Properties of native code only.
class GencodeNativeTest : public GencodeTest {};

TEST_P(GencodeNativeTest, PadPutsTheFirstInstructionOnAMultipleOfFour) {
    u8* a = area0_.data();
    u8* i = image_.data();
    const std::vector<CodeRun> runs{run('I', 4, 1, 0x20)};
    for (u32 mis = 0; mis < 4; ++mis) {
        SCOPED_TRACE(mis);
        setStartMisalignSeam(mis);
        Generated g = generate(runs, a, i);
        ASSERT_TRUE(g.in);
        if (!native(*g.in)) GTEST_SKIP() << "executable memory refused";
        u32 n = 0;
        const u8* p = codeBytes(*g.in, &n);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4, mis);
        // A start at remainder 1 needs three bytes of 90 and one at remainder 3 needs one. The
        // outer remainder turns the 4 for an aligned start into 0.
        const u32 pad = (4 - mis) % 4;
        for (u32 k = 0; k < pad; ++k) EXPECT_EQ(p[k], 0x90);
        EXPECT_EQ(p[pad], 0xA1) << "the copy follows the pad";
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p + pad) % 4, 0u);
        // The value changes with each round, so a byte left in the image by the round before
        // cannot pass for a fresh copy.
        a[0x20] = static_cast<u8>(mis + 1);
        runRoutine(*g.in);
        EXPECT_EQ(i[0x20], mis + 1);
    }
}

// ---- page selection (battery-RAM seam) ------------------------------------------

struct BatteryWindow {
    // The seam takes plain function pointers, which carry no object, so the recorded state has to
    // be static. It therefore outlives a test and is cleared in the fixture's SetUp.
    static std::vector<u32> selected;
    static u32 linearBase;  // battery-RAM byte of area-0 offset 0
    static int misaligned;  // calls entered with the stack not aligned as the ABI wants
    // Must stay a real call with a frame of its own. On x86-64 the return address and the saved
    // frame pointer take 8 bytes each, so the frame lies 16 bytes below the caller's stack pointer
    // and shows the same alignment. An inlined copy would measure the caller's frame.
    __attribute__((noinline)) static u32 select(u32 page) {
        // With a frame pointer, the frame address is 16-aligned exactly when
        // the caller called with a 16-aligned stack.
        if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) % 16 != 0) ++misaligned;
        selected.push_back(page);
        return page;
    }
    // With a base of 16, area-0 offset 0x9000 is battery byte 36880. That lies in page 1 of 32768
    // bytes, at byte 4112 of the window.
    static u32 toVirtual(u32 offset) { return kPagedBase + linearBase + offset; }
};
std::vector<u32> BatteryWindow::selected;
u32 BatteryWindow::linearBase = 0;
int BatteryWindow::misaligned = 0;

// The window the test maps: 32 KB, guarded, so a write past it faults.
class GencodePagedTest : public GencodeTest {
protected:
    void SetUp() override {
        GencodeTest::SetUp();
        BatteryWindow::selected.clear();
        BatteryWindow::misaligned = 0;
        // A base other than 0 makes area-0 offsets differ from battery offsets, so code that mixed
        // up the two would write 16 bytes away from where the tests look.
        BatteryWindow::linearBase = 16;
        seam_ = BatteryRamSeam{window_.data(), area0_.data(), &BatteryWindow::toVirtual, &BatteryWindow::select, false};
        // The seam is handed over by address, so seam_ has to live until TearDown clears it. The
        // latch test below also relies on this when it changes seam_ in place.
        setBatteryRamSeam(&seam_);
    }
    GuardedArea window_{32768};
    BatteryRamSeam seam_{};
};

TEST_P(GencodePagedTest, RetainedWordOutputsSelectEachPageOnce) {
    u8* a = area0_.data();
    a[0x100] = 0xAB;
    a[0x101] = 0xCD;
    a[0x200] = 0xEF;
    a[0x201] = 0x01;
    a[0x9000] = 0x77;
    a[0x9001] = 0x66;
    struct Case {
        std::vector<CodeRun> runs;
        std::vector<u32> pages;
    };
    // Offsets 0x100 and 0x200 both fall in page 0, so a single selection serves both copies. With
    // 0x9000 the second run needs page 1 and a second selection.
    const Case cases[] = {
        {{run('Q', 2, 1, 0x100, false, 0x2000), run('Q', 2, 1, 0x200, false, 0x2000)}, {0}},
        {{run('Q', 2, 1, 0x100, false, 0x2000), run('Q', 2, 1, 0x9000, false, 0x2000)}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pages.size());
        BatteryWindow::selected.clear();
        // Cleared so that the bytes at 0x100 written by the first case cannot satisfy the second.
        std::memset(window_.data(), 0, window_.size());
        const CodeSize s = retainOutCodeSize(c.runs);
        EXPECT_EQ(s.count, 2u);
        ASSERT_GT(s.bytes, 0u);
        BufferPtr b = allocBuffer(s.bytes);
        ASSERT_TRUE(b);
        genRetainRfshCode(*b, c.runs, a);
        if (native(*b)) {
            const std::vector<u8> bytes = code(*b);
            // The opening bytes of a page selection up to the opcode that takes the page number,
            // so the same pattern matches whatever the page is. Counting its occurrences shows how
            // many selections were generated, apart from how many were made at run time.
            const u8 head[] = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xE4, 0xF0, 0xBF};
            std::size_t found = 0;
            for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), head, head + sizeof head)) != bytes.end(); ++it)
                ++found;
            EXPECT_EQ(found, c.pages.size());
        }
        runRoutine(*b);
        EXPECT_EQ(BatteryWindow::selected, c.pages);
        EXPECT_EQ(BatteryWindow::misaligned, 0) << "page selection called with a misaligned stack";
        EXPECT_EQ(window_.data()[16 + 0x100], 0xAB);
        EXPECT_EQ(window_.data()[16 + 0x101], 0xCD);
        if (c.pages.size() == 1) {
            EXPECT_EQ(window_.data()[16 + 0x200], 0xEF);
        } else {
            // The test's selection does not remap anything, so both pages land in the same 32 KB.
            // Byte 36880 shows up at 4112, clear of the page 0 bytes at 272.
            EXPECT_EQ(window_.data()[(16 + 0x9000) % 32768], 0x77);
            EXPECT_EQ(window_.data()[(16 + 0x9001) % 32768], 0x66);
        }
    }
}

// The page selection the system's code calls is the memory latch itself.
TEST_P(GencodePagedTest, PageSelectionCallsTheMemoryLatch) {
    seam_.selectPage = &SelectMemoryLatch;
    const u32 saved = CurrentMemoryLatch;
    // Starting from no page means that the 1 expected below has to come from the run. The latch is
    // process-wide, so its former value is put back at the end.
    CurrentMemoryLatch = kNoPage;
    const std::vector<CodeRun> runs{run('Q', 4, 1, 0x100, false, 0x2000), run('Q', 4, 1, 0x9000, false, 0x2000)};
    BufferPtr b = allocBuffer(retainOutCodeSize(runs).bytes);
    ASSERT_TRUE(b);
    genRetainRfshCode(*b, runs, area0_.data());
    runRoutine(*b);
    EXPECT_EQ(CurrentMemoryLatch, 1u) << "the last page selected";
    CurrentMemoryLatch = saved;
}

// One buffer handed for both directions takes the inputs only.
TEST_P(GencodeTest, OneBufferForBothDirectionsTakesTheInputsOnly) {
    u8* a = area0_.data();
    u8* i = image_.data();
    std::memset(a, 0x66, 0x100);
    std::memset(i + 0x200, 0x77, 0x100);
    const std::vector<CodeRun> runs{run('I', 4, 2, 0), run('Q', 4, 2, 0x200)};
    // Large enough for both directions together, so the missing output copy is not a matter of
    // space.
    BufferPtr b = allocBuffer(rfshCodeSize(runs, 'I').bytes + rfshCodeSize(runs, 'Q').bytes);
    ASSERT_TRUE(b);
    genRfshCode(b.get(), b.get(), runs, a, i);
    runRoutine(*b);
    EXPECT_EQ(i[7], 0x66);
    EXPECT_EQ(a[0x200], 0);
}

// Without the seam (the system's own: no battery RAM) there is no retained-output code.
TEST_P(GencodeTest, NoBatteryRamNoRetainedOutputCode) {
    // This fixture installs no seam. Unlike an element size that cannot be copied, which still
    // counts its elements, missing battery RAM brings the count down to 0 as well.
    const std::vector<CodeRun> runs{run('Q', 4, 3, 0x100, false, 0x2000)};
    const CodeSize s = retainOutCodeSize(runs);
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.bytes, 0u);
}

// A run of retained cells that crosses a page is split there: each part goes to
// its own page, nothing is written past the window.
TEST_P(GencodePagedTest, RetainedCellRunCrossingAPageIsSplitAtThePage) {
    u8* a = area0_.data();
    GuardedArea ram(pageBytes());
    for (int k = 0; k < 64; ++k) ram.data()[k] = static_cast<u8>(0xA0 + k);
    // Cells at area-0 offset 0x7FE0 - 16: battery bytes 0x7FE0 .. 0x801F (pages 0 and 1).
    u8* cell = a + 0x7FE0 - 16;
    // Sixteen dwords make 64 bytes, of which 32 fit before the page ends at 0x8000. Each cell is
    // written both in area 0 and in the window, so the test compares the two places.
    const std::vector<RetainRun> runs{RetainRun{4, 16, ram.data(), cell}};
    const CodeSize s = retainCellCodeSize(runs);
    EXPECT_EQ(s.count, 16u);
    BufferPtr b = allocBuffer(s.bytes);
    ASSERT_TRUE(b);
    genRetainAddressRfshCode(*b, runs);
    runRoutine(*b);
    EXPECT_EQ(std::memcmp(cell, ram.data(), 64), 0);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((std::vector<u32>{0, 1}), BatteryWindow::selected);
    EXPECT_EQ(BatteryWindow::misaligned, 0) << "page selection after the save, stack not aligned";
    // Page 0's part is the first 32 bytes; page 1's the next 32, at the window's start.
    EXPECT_EQ(std::memcmp(window_.data() + 0x7FE0, ram.data(), 32), 0);
    EXPECT_EQ(std::memcmp(window_.data(), ram.data() + 32, 32), 0);
}

TEST_P(GencodeTest, RetainedCellsAreCopiedFromTheirVariables) {
    GuardedArea ram(pageBytes());
    std::mt19937 rng(3);
    ram.fill(rng);
    u8* cells = area0_.data() + 0x1000;
    // The elements add up to 1 + 3 + 1 + 260 = 265. The gaps between the runs stay zero, which
    // cells[1] shows, and the last run ends at 64 + 260, so cells[324] is the first byte behind
    // it. Its count of 260 is more than one byte could hold.
    const std::vector<RetainRun> runs{RetainRun{1, 1, ram.data(), cells}, RetainRun{8, 3, ram.data() + 8, cells + 8},
                                      RetainRun{2, 1, ram.data() + 40, cells + 40}, RetainRun{1, 260, ram.data() + 64, cells + 64}};
    const CodeSize s = retainCellCodeSize(runs);
    EXPECT_EQ(s.count, 265u);
    BufferPtr b = allocBuffer(s.bytes);
    ASSERT_TRUE(b);
    genRetainAddressRfshCode(*b, runs);
    runRoutine(*b);
    EXPECT_EQ(cells[0], ram.data()[0]);
    EXPECT_EQ(cells[1], 0);
    EXPECT_EQ(std::memcmp(cells + 8, ram.data() + 8, 24), 0);
    EXPECT_EQ(std::memcmp(cells + 40, ram.data() + 40, 2), 0);
    EXPECT_EQ(std::memcmp(cells + 64, ram.data() + 64, 260), 0);
    EXPECT_EQ(cells[324], 0);
}

// ---- sizes, counts, odd sizes -------------------------------------------------------

TEST_P(GencodeTest, SizesCountEveryRunAndCodeOnlyForCopyableSizes) {
    struct Case {
        const char* what;
        std::vector<CodeRun> runs;
        u8 dir;
        u32 count, bytes;
    };
    // The count is in elements, whatever their size, while bytes cover only sizes 1, 2, 4 and 8. A
    // lone copy is two instructions of nine bytes, or ten with a prefix. A run is three ten-byte
    // loads plus three or four bytes. The size is a reserve and not the exact length: a lone word
    // asks for 41 bytes, yet its routine above takes 32.
    const Case cases[] = {
        {"3-byte run: nothing to generate", {run('I', 3, 5, 0)}, 'I', 5, 0},
        {"260-byte element: nothing", {run('I', 260, 1, 0)}, 'I', 1, 0},
        {"lone word", {run('I', 2, 1, 0)}, 'I', 1, 20 + 21},
        {"copies 1, 4, 8", {run('I', 1, 1, 0), run('I', 4, 1, 8), run('I', 8, 1, 16)}, 'I', 3, 18 + 18 + 20 + 21},
        {"runs 1, 2, 4, 8", {run('Q', 1, 2, 0), run('Q', 2, 2, 8), run('Q', 4, 2, 16), run('Q', 8, 2, 32)}, 'Q', 8,
         33 + 34 + 33 + 34 + 21},
        {"two boundaries", {run('I', 4, 1, 0, true), run('I', 4, 1, 8, true), run('I', 4, 1, 16)}, 'I', 3,
         3 * 18 + 18 * 3 + 21},
        {"other direction ignored", {run('Q', 4, 7, 0, true), run('I', 4, 1, 64)}, 'I', 1, 18 + 21},
        {"odd size mixed in", {run('I', 3, 4, 0), run('I', 4, 2, 12)}, 'I', 6, 33 + 21},
        {"no runs", {}, 'I', 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CodeSize s = rfshCodeSize(c.runs, c.dir);
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.bytes, c.bytes);
    }
}

TEST_P(GencodeTest, NoImageNoRefreshCode) {
    // Takes away the image that SetUp installed; TearDown restores the pointer from before the
    // test.
    cram_image = nullptr;
    const CodeSize s = rfshCodeSize({run('I', 4, 3, 0)}, 'I');
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.bytes, 0u);
}

// Only 3-byte elements: a count but no buffer. Generation with the null
// buffer writes nothing; the other direction's buffer still ends properly.
TEST_P(GencodeTest, CountedRunsWithoutABufferAreSkippedAndTheOtherBufferEnds) {
    u8* a = area0_.data();
    u8* i = image_.data();
    std::memset(a, 0x33, 0x100);
    std::memset(i, 0x44, 0x200);
    const std::vector<CodeRun> runs{run('I', 3, 10, 0), run('Q', 4, 1, 0x100)};
    EXPECT_EQ(rfshCodeSize(runs, 'I').count, 10u);
    EXPECT_EQ(rfshCodeSize(runs, 'I').bytes, 0u);
    Generated g = generate(runs, a, i);
    EXPECT_FALSE(g.in);
    ASSERT_TRUE(g.out);
    Chunk c = firstChunk(*g.out);
    EXPECT_EQ(runChunk(*g.out, c), nullptr);
    EXPECT_EQ(i[0], 0x44) << "no input copy";
    EXPECT_EQ(a[0x100], 0x44);
    // Only the first 0x100 bytes of area 0 were set, so from 0x104 on it still holds the zeros of
    // the fresh mapping.
    EXPECT_EQ(a[0x104], 0);
}

// A buffer without any run of its direction still ends with the last end.
TEST_P(GencodeTest, BufferWithNoRunsEndsWithTheLastEnd) {
    BufferPtr b = allocBuffer(64);
    ASSERT_TRUE(b);
    genRfshCode(b.get(), nullptr, {}, area0_.data(), image_.data());
    if (native(*b)) {
        Bytes want;
        want.lastEnd();
        EXPECT_EQ(code(*b), want.v);
    }
    Chunk c = firstChunk(*b);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(runChunk(*b, c), nullptr);
}

// Runs that do not fit the buffer they were sized for give an empty routine,
// never a partial one.
TEST_P(GencodeTest, RunsLargerThanTheirBufferGiveAnEmptyRoutine) {
    u8* a = area0_.data();
    u8* i = image_.data();
    std::memset(a, 0x55, 0x1000);
    const std::vector<CodeRun> sized{run('I', 4, 1, 0)};
    const std::vector<CodeRun> passed{run('I', 4, 1, 0), run('I', 4, 1, 8), run('I', 4, 1, 16)};
    // Holds 18 + 21 = 39 bytes, while three copies and an end need 54 + 12 = 66. The first copy
    // alone would fit, so the 0 expected at i[0] shows that what was already generated is dropped
    // too.
    BufferPtr b = allocBuffer(rfshCodeSize(sized, 'I').bytes);
    ASSERT_TRUE(b);
    genRfshCode(b.get(), nullptr, passed, a, i);
    runRoutine(*b);
    EXPECT_EQ(i[0], 0);
    EXPECT_EQ(i[8], 0);
    EXPECT_EQ(allocBuffer(0), nullptr);
    EXPECT_EQ(allocBuffer(0xFFFFFFFFu), nullptr) << "an impossible size is refused, not mapped";
}

TEST_P(GencodeTest, ChunkRunsAfterTheLastOneDoNothing) {
    BufferPtr b = allocBuffer(64);
    ASSERT_TRUE(b);
    EXPECT_EQ(firstChunk(*b), nullptr) << "not generated yet";
    // A null chunk is accepted and gives null again, so a caller may keep handing the result back
    // after the last chunk.
    EXPECT_EQ(runChunk(*b, nullptr), nullptr);
}

// ---- W^X -------------------------------------------------------------------------

TEST_P(GencodeNativeTest, NativeCodeIsWrittenThenSealedReadExecute) {
    const std::vector<CodeRun> runs{run('I', 4, 4, 0)};
    BufferPtr b = allocBuffer(rfshCodeSize(runs, 'I').bytes);
    ASSERT_TRUE(b);
    if (!native(*b)) GTEST_SKIP() << "executable memory refused";
    genRfshCode(b.get(), nullptr, runs, area0_.data(), image_.data());
    // Asked a second time because the seal comes with generation, and a refusal there turns the
    // buffer into an interpreted one with no code address to look up.
    if (!native(*b)) GTEST_SKIP() << "executable memory refused";
    const u8* p = codeBytes(*b, nullptr);
    const std::string perms = permsOf(p);
    ASSERT_EQ(perms.size(), 4u);
    EXPECT_EQ(perms[0], 'r');
    EXPECT_EQ(perms[1], '-') << "sealed code is not writable: " << perms;
    EXPECT_EQ(perms[2], 'x');
}

// Execute permission refused: buffers allocated next are interpreted, and a
// native buffer refused at its seal runs the same steps interpreted.
TEST_P(GencodeNativeTest, RefusedExecutionFallsBackToTheInterpreter) {
    u8* a = area0_.data();
    u8* i = image_.data();
    std::memset(a, 0x3C, 0x100);
    const std::vector<CodeRun> runs{run('I', 4, 1, 0, true), run('I', 8, 3, 0x20)};
    BufferPtr early = allocBuffer(rfshCodeSize(runs, 'I').bytes);
    ASSERT_TRUE(early);
    if (!native(*early)) GTEST_SKIP() << "executable memory refused";
    // Set between the two allocations on purpose: early is already native and meets the refusal
    // only at its seal, while late meets it when it is allocated.
    detail::refuseNativeForTests(true);
    EXPECT_EQ(defaultBackend(), Backend::kInterpreter) << "forced native still falls back";
    BufferPtr late = allocBuffer(rfshCodeSize(runs, 'I').bytes);
    ASSERT_TRUE(late);
    EXPECT_EQ(backendOf(*late), Backend::kInterpreter);
    genRfshCode(early.get(), nullptr, runs, a, i);
    EXPECT_EQ(backendOf(*early), Backend::kInterpreter);
    // Starts at 1 so that the 0 checked below must have been written by codeBytes.
    u32 n = 1;
    EXPECT_EQ(codeBytes(*early, &n), nullptr);
    EXPECT_EQ(n, 0u);
    Chunk c = firstChunk(*early);
    c = runChunk(*early, c);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(i[3], 0x3C);
    EXPECT_EQ(i[0x20], 0);
    EXPECT_EQ(runChunk(*early, c), nullptr);
    EXPECT_EQ(i[0x37], 0x3C);
    // The refusal is process-wide and not undone by TearDown, so it is lifted here for the tests
    // that follow.
    detail::refuseNativeForTests(false);
    EXPECT_EQ(defaultBackend(), Backend::kNative);
}

TEST(GencodeBackend, EnvironmentSwitchSelectsTheInterpreterUnlessForced) {
    nxtest::ScopedNxEnv env("gencodeenv");
    const char* old = std::getenv("NX_PLC_INTERPRETER");
    // Copied before setenv, which may invalidate the text that getenv returned. The old pointer is
    // afterwards used only to tell whether the variable was set.
    const std::string saved = old ? old : "";
    setenv("NX_PLC_INTERPRETER", "1", 1);
    clearForcedBackend();
    EXPECT_EQ(defaultBackend(), Backend::kInterpreter);
    BufferPtr b = allocBuffer(64);
    ASSERT_TRUE(b);
    EXPECT_EQ(backendOf(*b), Backend::kInterpreter);
    forceBackend(Backend::kInterpreter);
    EXPECT_EQ(defaultBackend(), Backend::kInterpreter);
    clearForcedBackend();
    forceBackend(Backend::kNative);
    // Kept as a value to compare with, since a machine that refuses execution gives the
    // interpreter even when native is forced. The switch set to "0" then has to lead to the same
    // backend.
    const Backend native = defaultBackend();  // the interpreter only where execution is refused
    clearForcedBackend();
    setenv("NX_PLC_INTERPRETER", "0", 1);
    EXPECT_EQ(defaultBackend(), native);
    if (old) setenv("NX_PLC_INTERPRETER", saved.c_str(), 1);
    else unsetenv("NX_PLC_INTERPRETER");
}

// ---- 8-byte elements are never seen half copied -----------------------------------

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The feature test stands in an #if of its own, because a compiler without __has_feature could not
// parse the call in a shared condition.
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST_P(GencodeTest, DoublesAreNeverSeenHalfCopied) {
    // The reader races the copies on purpose (as the fast PLC does).
    if (kThreadSanitizer) GTEST_SKIP() << "an intended race";
    u8* a = area0_.data();
    u8* i = image_.data();
    // The two values differ in every byte, so a mixture such as 0x1111111122222222 equals neither
    // and is counted as torn.
    constexpr u64 kA = 0x1111111111111111ull, kB = 0x2222222222222222ull;
    // A lone double and a run of doubles, image -> area 0.
    const std::vector<CodeRun> runs{run('Q', 8, 1, 0x40), run('Q', 8, 8, 0x80)};
    BufferPtr b = allocBuffer(rfshCodeSize(runs, 'Q').bytes);
    ASSERT_TRUE(b);
    genRfshCode(nullptr, b.get(), runs, a, i);
    auto fillImage = [&](u64 v) {
        for (u32 off = 0x40; off < 0x80 + 64; off += 8) __atomic_store_n(reinterpret_cast<u64*>(i + off), v, __ATOMIC_RELAXED);
    };
    // The first fill and run come before the reader starts. Otherwise it would read the zeros of
    // the fresh area and count them as torn.
    fillImage(kA);
    runRoutine(*b);
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // The lone double, then the first, fourth and last element of the run.
            for (u32 off : {0x40u, 0x80u, 0x98u, 0xB8u}) {
                const u64 v = __atomic_load_n(reinterpret_cast<const u64*>(a + off), __ATOMIC_RELAXED);
                if (v != kA && v != kB) ++torn;
            }
        }
    });
    for (int k = 0; k < 20000; ++k) {
        fillImage((k & 1) ? kA : kB);
        runRoutine(*b);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// ---- property test: random runs on guarded areas, chunk by chunk ----------------------

// Random disjoint runs in ascending offset order over an area of `bytes`,
// touching its end now and then.
std::vector<CodeRun> randomRuns(std::mt19937& rng, u32 bytes, u32 maxRuns) {
    // Eight of the ten entries can be copied. The sizes 3 and 260 cannot, so now and then a run
    // must be skipped without disturbing its neighbours.
    static const u32 kSizes[] = {1, 2, 4, 8, 1, 2, 4, 8, 3, 260};
    std::vector<CodeRun> runs;
    u32 off = rng() % 64;
    const u32 n = 1 + rng() % maxRuns;
    for (u32 k = 0; k < n; ++k) {
        const u32 size = kSizes[rng() % (sizeof kSizes / sizeof kSizes[0])];
        u32 count = 1 + rng() % (rng() % 4 == 0 ? 200 : 6);
        if (size == 260) count = 1;
        // Rounds up to a multiple of the element size by division, because a bit mask would not do
        // for 3 or 260: offset 13 becomes 16 for size 4 and 15 for size 3.
        off = (off + size - 1) / size * size;
        if (static_cast<u64>(off) + static_cast<u64>(size) * count > bytes) {
            // The last run ends exactly at the area's end, where the guard page is.
            if (static_cast<u64>(size) * count > bytes) break;
            // Moving the run back can make it overlap the one before. It is dropped then, since
            // the reference copier relies on the runs being disjoint.
            off = bytes - size * count;
            if (!runs.empty() && off < runs.back().offset + runs.back().size * runs.back().count) break;
            runs.push_back(run(rng() % 2 ? 'I' : 'Q', size, count, off, rng() % 3 == 0));
            break;
        }
        runs.push_back(run(rng() % 2 ? 'I' : 'Q', size, count, off, rng() % 3 == 0));
        // One time in three the gap is 0, so runs also lie directly side by side.
        off += size * count + (rng() % 3 == 0 ? 0 : rng() % 48);
    }
    return runs;
}

bool copyable(const CodeRun& r) { return r.size == 1 || r.size == 2 || r.size == 4 || r.size == 8; }

// The chunk of each run of direction dir: inputs close a chunk after their
// marked run, outputs open one with it.
std::vector<int> chunkOf(const std::vector<CodeRun>& runs, u8 dir) {
    // Runs of the other direction keep -1 and so match no chunk. Marks on the first of two inputs
    // give 0, 1, and a mark on the second of three outputs gives 0, 1, 1. An output marked at the
    // very start is chunk 1 and leaves chunk 0 empty.
    std::vector<int> out(runs.size(), -1);
    int chunk = 0;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        if (runs[k].dir != dir) continue;
        if (dir == 'Q' && runs[k].boundary) ++chunk;
        out[k] = chunk;
        if (dir == 'I' && runs[k].boundary) ++chunk;
    }
    return out;
}

// Runs chunk after chunk; after chunk k the areas must equal the reference
// with exactly the runs of chunks 0 to k copied.
void checkDirection(const Buffer* b, const std::vector<CodeRun>& runs, u8 dir, GuardedArea& area0, GuardedArea& image,
                    std::vector<u8>& refA, std::vector<u8>& refI) {
    const std::vector<int> chunks = chunkOf(runs, dir);
    int last = 0;  // chunks: one more than the boundaries of the direction
    // Boundaries count even on runs that cannot be copied, so a chunk may have nothing to do and
    // must still be returned.
    for (const CodeRun& r : runs) last += r.dir == dir && r.boundary;
    if (b == nullptr) {
        for (const CodeRun& r : runs) ASSERT_FALSE(r.dir == dir && copyable(r)) << "copyable runs without a buffer";
        return;
    }
    Chunk c = firstChunk(*b);
    ASSERT_NE(c, nullptr);
    for (int k = 0; k <= last; ++k) {
        ASSERT_NE(c, nullptr) << "chunk " << k << " missing";
        c = runChunk(*b, c);
        for (std::size_t j = 0; j < runs.size(); ++j) {
            const CodeRun& r = runs[j];
            if (chunks[j] != k || !copyable(r)) continue;
            const std::size_t n = static_cast<std::size_t>(r.size) * r.count;
            // Copies between the two references and not from the real areas, so a wrong write by
            // the routine cannot slip into what it is compared with.
            if (dir == 'I') std::memcpy(refI.data() + r.offset, refA.data() + r.offset, n);
            else std::memcpy(refA.data() + r.offset, refI.data() + r.offset, n);
        }
        ASSERT_EQ(std::memcmp(area0.data(), refA.data(), refA.size()), 0) << "area 0 after chunk " << k;
        ASSERT_EQ(std::memcmp(image.data(), refI.data(), refI.size()), 0) << "image after chunk " << k;
    }
    EXPECT_EQ(c, nullptr) << "more chunks than boundaries";
}

TEST_P(GencodeTest, RandomRunsCopyExactlyTheirChunksAndNothingElse) {
    const u32 bytes = static_cast<u32>(area0_.size());
    for (u32 seed = 1; seed <= 150; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const std::vector<CodeRun> runs = randomRuns(rng, bytes, seed % 10 == 0 ? 400 : 40);
        area0_.fill(rng);
        image_.fill(rng);
        // Taken after the fill, and shared by both directions: the outputs are checked against the
        // state that the inputs have left.
        std::vector<u8> refA(area0_.data(), area0_.data() + bytes), refI(image_.data(), image_.data() + bytes);
        Generated g = generate(runs, area0_.data(), image_.data());
        checkDirection(g.in.get(), runs, 'I', area0_, image_, refA, refI);
        checkDirection(g.out.get(), runs, 'Q', area0_, image_, refA, refI);
        // A failed ASSERT leaves only the helper it stands in, so the loop has to stop by itself.
        if (HasFatalFailure()) return;
    }
}

// The lambda puts the backend's name into the test name, where gtest would otherwise show an
// index.
INSTANTIATE_TEST_SUITE_P(Backends, GencodeTest, ::testing::Values(Backend::kNative, Backend::kInterpreter),
                         [](const auto& info) { return info.param == Backend::kNative ? "Native" : "Interpreter"; });
INSTANTIATE_TEST_SUITE_P(Backends, GencodeNativeTest, ::testing::Values(Backend::kNative),
                         [](const auto&) { return "Native"; });
INSTANTIATE_TEST_SUITE_P(Backends, GencodePagedTest, ::testing::Values(Backend::kNative, Backend::kInterpreter),
                         [](const auto& info) { return info.param == Backend::kNative ? "Native" : "Interpreter"; });

}  // namespace
