// Disassembler check of the generated refresh code: over random run lists
// (and retained outputs over a battery-RAM window of the test's own), every
// instruction decodes, is one of the allowed forms, touches memory only inside
// the areas it was generated for, keeps the stack balanced at every return,
// answers the next chunk or 0, and the code ends within the size computed for
// it, followed by INT3 only. Skipped when zydis is not installed.
#include "Gencode.h"
#include "TestEnv.h"
#include "Vars.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#if defined(NX_HAVE_ZYDIS)
#include <Zydis/Zydis.h>
#endif

using namespace Gencode;

namespace {

#if defined(NX_HAVE_ZYDIS)

// A block of memory the generated code may read or write, held by its first byte and its length.
struct Range {
    const u8* lo;
    std::size_t bytes;
    // The comparison subtracts instead of adding, so an address near the top of the 64-bit range
    // cannot wrap around and pass. With 65536 bytes, 4 bytes at offset 65532 fit (65532 <= 65532),
    // but 8 bytes there do not (65532 > 65528).
    bool holds(u64 a, u64 n) const {
        const u64 b = reinterpret_cast<std::uintptr_t>(lo);
        return a >= b && n <= bytes && a - b <= bytes - n;
    }
};

// Walks one routine from first to last byte without following jumps or calls, and tracks the
// constants loaded into a few registers to work out what each access touches. Set areas, and
// selectFn where calls are expected, before check(). The two counters add up over calls, so the
// tests use a new Checker for each buffer.
struct Checker {
    std::vector<Range> areas;
    u64 selectFn = 0;
    u32 chunkEnds = 0;
    u32 pageSelections = 0;

    // Decodes [p, p + n) and checks every instruction.
    void check(const u8* p, u32 n) {
        ZydisDecoder dec;
        ASSERT_TRUE(ZYAN_SUCCESS(ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64)));
        u32 at = 0;
        int depth = 0;  // pushes not yet popped
        // rax starts at 1, which is neither valid answer, so a return with no load before it
        // cannot pass as the answer 0.
        u64 rax = 1, rcx = 0, rsi = 0, rdi = 0;
        // Offset of the last immediate load into RAX; the return check uses it to prove that the
        // answer is fresh.
        int movBefore = -1;
        ZydisMnemonic prev = ZYDIS_MNEMONIC_INVALID, prev2 = ZYDIS_MNEMONIC_INVALID;
        u32 runSize = 0;
        while (at < n) {
            ZydisDecodedInstruction ins;
            ZydisDecodedOperand op[ZYDIS_MAX_OPERAND_COUNT];
            ASSERT_TRUE(ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec, p + at, n - at, &ins, op))) << "at " << at;
            ASSERT_LE(at + ins.length, n) << "an instruction runs past the code's end";
            // Gives NONE for an operand that is not a register, so every comparison with an
            // expected register then fails.
            const auto reg = [&](int i) { return op[i].type == ZYDIS_OPERAND_TYPE_REGISTER ? op[i].reg.value : ZYDIS_REGISTER_NONE; };
            // True only for a bare 64-bit address in the displacement. A load through a base
            // register is not absolute and ends in the frame branch below, where it fails.
            const auto isAbs = [&](int i) {
                return op[i].type == ZYDIS_OPERAND_TYPE_MEMORY && op[i].mem.base == ZYDIS_REGISTER_NONE &&
                       op[i].mem.index == ZYDIS_REGISTER_NONE;
            };
            switch (ins.mnemonic) {
            case ZYDIS_MNEMONIC_MOV: {
                const ZydisRegister r0 = reg(0), r1 = reg(1);
                if (isAbs(1) || isAbs(0)) {
                    const int m = isAbs(1) ? 1 : 0;
                    const ZydisRegister r = m == 1 ? r0 : r1;
                    const bool acc = r == ZYDIS_REGISTER_AL || r == ZYDIS_REGISTER_AX || r == ZYDIS_REGISTER_EAX || r == ZYDIS_REGISTER_RAX;
                    EXPECT_TRUE(acc) << "moffs move through another register at " << at;
                    const u64 addr = static_cast<u64>(op[m].mem.disp.value);
                    bool inside = false;
                    // The operand size is in bits: a move through AX has 16, so 2 bytes must fit
                    // inside one single area.
                    for (const Range& a : areas) inside |= a.holds(addr, op[m].size / 8);
                    EXPECT_TRUE(inside) << "memory outside the areas at " << at;
                } else if (op[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
                    const u64 v = op[1].imm.value.u;
                    // Only immediate loads update the tracked values; a move from memory into the
                    // accumulator leaves rax here as it was.
                    if (r0 == ZYDIS_REGISTER_RAX) rax = v, movBefore = static_cast<int>(at);
                    else if (r0 == ZYDIS_REGISTER_RCX) rcx = v;
                    else if (r0 == ZYDIS_REGISTER_RSI) rsi = v;
                    else if (r0 == ZYDIS_REGISTER_RDI) rdi = v;
                    else if (r0 == ZYDIS_REGISTER_EDI) {
                        // The 32-bit form is one opcode byte and four immediate bytes. EDI carries
                        // the first integer argument of a call under the System V convention.
                        EXPECT_EQ(ins.length, 5) << "page in EDI";
                    } else {
                        ADD_FAILURE() << "immediate into another register at " << at;
                    }
                } else {
                    // Saving RSP in RBP and restoring it are the only register-to-register moves
                    // accepted; they bracket the stack alignment around a call.
                    const bool frame = (r0 == ZYDIS_REGISTER_RBP && r1 == ZYDIS_REGISTER_RSP) ||
                                       (r0 == ZYDIS_REGISTER_RSP && r1 == ZYDIS_REGISTER_RBP);
                    EXPECT_TRUE(frame) << "register move other than the frame at " << at;
                }
                break;
            }
            // The four widths differ only in bytes per element, so each sets runSize and jumps to
            // the shared checks.
            case ZYDIS_MNEMONIC_MOVSB: runSize = 1; goto string;
            case ZYDIS_MNEMONIC_MOVSW: runSize = 2; goto string;
            case ZYDIS_MNEMONIC_MOVSD: runSize = 4; goto string;
            case ZYDIS_MNEMONIC_MOVSQ: runSize = 8; goto string;
            string: {
                EXPECT_TRUE(ins.attributes & ZYDIS_ATTRIB_HAS_REP) << "string move without rep at " << at;
                // CLD must come directly before the move. With the direction upward, the bytes
                // touched are those from RSI and RDI onward, which is what the range check below
                // assumes.
                EXPECT_EQ(prev, ZYDIS_MNEMONIC_CLD) << "direction flag not cleared at " << at;
                bool srcIn = false, dstIn = false;
                for (const Range& a : areas) {
                    // RCX counts elements, not bytes: 100 elements of MOVSQ must have 800 bytes
                    // inside one area, at the source and at the target alike.
                    srcIn |= a.holds(rsi, rcx * runSize);
                    dstIn |= a.holds(rdi, rcx * runSize);
                }
                EXPECT_TRUE(srcIn && dstIn) << "string move outside the areas at " << at;
                EXPECT_GE(rcx, 2u);
                // Three pushes must be open here, enough for RCX, RSI and RDI, which the string
                // move changes. Only their number is checked, not which registers they saved.
                EXPECT_GE(depth, 3) << "string move without the save at " << at;
                break;
            }
            case ZYDIS_MNEMONIC_CLD:
            case ZYDIS_MNEMONIC_NOP: break;
            case ZYDIS_MNEMONIC_PUSH:
            case ZYDIS_MNEMONIC_POP: {
                const ZydisRegister r = reg(0);
                EXPECT_TRUE(r == ZYDIS_REGISTER_RCX || r == ZYDIS_REGISTER_RSI || r == ZYDIS_REGISTER_RDI || r == ZYDIS_REGISTER_RBP)
                    << "push/pop of another register at " << at;
                depth += ins.mnemonic == ZYDIS_MNEMONIC_PUSH ? 1 : -1;
                EXPECT_GE(depth, 0);
                break;
            }
            // Rounds RSP down to a multiple of 16, as the calling convention wants at a call. The
            // bytes this skips are not counted in depth; reloading RSP from RBP gives them back.
            case ZYDIS_MNEMONIC_AND:
                EXPECT_EQ(reg(0), ZYDIS_REGISTER_RSP);
                EXPECT_EQ(op[1].imm.value.s, -16);
                break;
            case ZYDIS_MNEMONIC_CALL:
                EXPECT_EQ(reg(0), ZYDIS_REGISTER_RAX);
                // Compares the last immediate loaded into RAX. In the refresh test selectFn stays
                // 0, and the zero count of page selections expected there rules out any call.
                EXPECT_EQ(rax, selectFn) << "a call to something but the page selection";
                EXPECT_EQ(prev2, ZYDIS_MNEMONIC_MOV);
                ++pageSelections;
                break;
            // The tracked rax is not set to 0 here, so a return still needs its answer from a MOV.
            case ZYDIS_MNEMONIC_XOR:
                EXPECT_EQ(reg(0), ZYDIS_REGISTER_EAX);
                EXPECT_EQ(reg(1), ZYDIS_REGISTER_EAX);
                break;
            case ZYDIS_MNEMONIC_RET: {
                EXPECT_EQ(depth, 0) << "stack not balanced at a return at " << at;
                EXPECT_EQ(prev, ZYDIS_MNEMONIC_MOV);
                // The load with a 64-bit immediate is 10 bytes long. With the MOV at 20 the return
                // must be at 30, and the answer must be the address of byte 31 or 0.
                EXPECT_EQ(movBefore + 10, static_cast<int>(at)) << "the answer is loaded right before the return";
                const u64 next = reinterpret_cast<std::uintptr_t>(p) + at + 1;
                EXPECT_TRUE(rax == 0 || rax == next) << "a chunk answers the byte after its return or 0";
                ASSERT_LT(at + 1, n + 1);
                if (rax != 0) {
                    ++chunkEnds;
                    ASSERT_LT(at + 1, n);
                    EXPECT_EQ(p[at + 1], 0x90) << "the next chunk starts with its NOP";
                } else {
                    // An answer of 0 means there is no next chunk, so only the final return may
                    // give it; one NOP follows that return.
                    EXPECT_EQ(at + 2, n) << "the last end closes the code";
                }
                break;
            }
            default:
                ADD_FAILURE() << "instruction not allowed at " << at << ": mnemonic " << ins.mnemonic;
            }
            prev2 = prev;
            prev = ins.mnemonic;
            at += ins.length;
        }
        EXPECT_EQ(at, n);
        // The code's end: mov rax, 0; ret; nop.
        ASSERT_GE(n, 12u);
        // Ten bytes of MOV, one of RET and one of NOP make the 12 checked here, as raw bytes and
        // without the decoder.
        EXPECT_EQ(p[n - 12], 0x48);
        EXPECT_EQ(p[n - 11], 0xB8);
        EXPECT_EQ(p[n - 2], 0xC3);
        EXPECT_EQ(p[n - 1], 0x90);
    }
};

// Builds runs in ascending order that do not overlap, with gaps of 0 to 31 bytes before alignment.
// Element size 3 is included because it matches no single move width.
std::vector<CodeRun> randomRuns(std::mt19937& rng, u32 bytes) {
    static const u32 kSizes[] = {1, 2, 4, 8, 3};
    std::vector<CodeRun> runs;
    u32 off = rng() % 16;
    const u32 n = 1 + rng() % 60;
    for (u32 k = 0; k < n; ++k) {
        const u32 size = kSizes[rng() % 5];
        const u32 count = 1 + rng() % (rng() % 3 == 0 ? 100 : 4);
        // Rounds up to a multiple of the element size by division, since a bit mask would not work
        // for 3: offset 13 becomes 16 for size 4 and 15 for size 3.
        off = (off + size - 1) / size * size;
        if (static_cast<u64>(off) + size * count > bytes) break;
        runs.push_back(CodeRun{static_cast<u8>(rng() % 2 ? 'I' : 'Q'), static_cast<u8>(rng() % 4 == 0), static_cast<u16>(rng() % 3 == 0 ? 0x2000 : 0),
                               size, count, off});
        off += size * count + rng() % 32;
    }
    return runs;
}

// Stands in for the page selection. It only hands the page back; the checker needs its address to
// recognise the call.
u32 countSelect(u32 page) { return page; }
u32 toVirtual(u32 offset) { return kPagedBase + 16 + offset; }

// Points the global cram_image at a buffer of the test and forces the native backend. TearDown
// also runs after a skip or a fatal failure, so later tests get the global state back.
class GencodeDisasm : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = cram_image;
        cram_image = image_.data();
        forceBackend(Backend::kNative);
    }
    void TearDown() override {
        clearForcedBackend();
        setBatteryRamSeam(nullptr);
        setStartMisalignSeam(0);
        cram_image = saved_;
    }
    nxtest::ScopedNxEnv env_{"gencodedis"};
    std::vector<u8> area0_ = std::vector<u8>(1 << 16);
    std::vector<u8> image_ = std::vector<u8>(1 << 16);
    std::vector<u8> window_ = std::vector<u8>(32768);
    u8* saved_ = nullptr;
};

// Checks from the end of the code to the end of the computed size; when the two are equal there is
// nothing to check.
void checkTail(const Buffer& b, u32 capacity) {
    u32 n = 0;
    const u8* p = codeBytes(b, &n);
    for (u32 k = n; k < capacity; ++k) ASSERT_EQ(p[k], 0xCC) << "byte " << k << " after the code";
}

TEST_F(GencodeDisasm, RandomRunsDecodeToAllowedFormsEndingWithinTheirSize) {
    for (u32 seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Goes through the misalignments 0 to 3 and is set before the buffer is allocated.
        setStartMisalignSeam(seed % 4);
        const std::vector<CodeRun> runs = randomRuns(rng, static_cast<u32>(area0_.size()));
        for (u8 dir : {u8('I'), u8('Q')}) {
            const CodeSize s = rfshCodeSize(runs, dir);
            if (s.bytes == 0) continue;
            BufferPtr b = allocBuffer(s.bytes);
            ASSERT_TRUE(b);
            // Without the native backend there is no machine code to decode. The skip ends the
            // whole test, not just this seed.
            if (backendOf(*b) != Backend::kNative) GTEST_SKIP() << "executable memory refused";
            // One direction is generated at a time; the null pointer leaves the other out.
            genRfshCode(dir == 'I' ? b.get() : nullptr, dir == 'Q' ? b.get() : nullptr, runs, area0_.data(), image_.data());
            ASSERT_EQ(backendOf(*b), Backend::kNative);
            u32 n = 0;
            const u8* p = codeBytes(*b, &n);
            ASSERT_NE(p, nullptr);
            EXPECT_LE(n, s.bytes) << "code past its computed size";
            u32 boundaries = 0;
            // The count also sets the slack allowed below: 9 bytes for no boundary, 9 + 36 - 12 =
            // 33 for one, 9 + 54 - 24 = 39 for two.
            for (const CodeRun& r : runs) boundaries += r.dir == dir && r.boundary;
            Checker c;
            c.areas = {{area0_.data(), area0_.size()}, {image_.data(), image_.size()}};
            c.check(p, n);
            EXPECT_EQ(c.chunkEnds, boundaries);
            // The size is tight: what it allows beyond the code is the unused part of
            // the pad, one save and restore, and the allowance per boundary.
            EXPECT_LE(s.bytes - n, 9 + (boundaries ? 18 * (boundaries + 1) - 12 * boundaries : 0));
            EXPECT_EQ(c.pageSelections, 0u);
            checkTail(*b, s.bytes);
            // A fatal assertion inside check() or checkTail() only leaves that function, so the
            // test has to stop itself here.
            if (HasFatalFailure()) return;
        }
    }
}

TEST_F(GencodeDisasm, RetainedCodeCallsOnlyThePageSelectionWithABalancedStack) {
    const BatteryRamSeam seam{window_.data(), area0_.data(), &toVirtual, &countSelect, false};
    setBatteryRamSeam(&seam);
    for (u32 seed = 1; seed <= 100; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::vector<CodeRun> runs = randomRuns(rng, static_cast<u32>(area0_.size()));
        const CodeSize s = retainOutCodeSize(runs);
        if (s.bytes == 0) continue;
        BufferPtr b = allocBuffer(s.bytes);
        ASSERT_TRUE(b);
        if (backendOf(*b) != Backend::kNative) GTEST_SKIP() << "executable memory refused";
        genRetainRfshCode(*b, runs, area0_.data());
        u32 n = 0;
        const u8* p = codeBytes(*b, &n);
        ASSERT_NE(p, nullptr);
        EXPECT_LE(n, s.bytes);
        Checker c;
        // The image is not among the areas, so retained code that touched it would fail.
        c.areas = {{area0_.data(), area0_.size()}, {window_.data(), window_.size()}};
        u32 (*fn)(u32) = &countSelect;
        // Copies the function pointer's bytes into the integer that is compared with the immediate
        // in RAX.
        std::memcpy(&c.selectFn, &fn, sizeof fn);
        c.check(p, n);
        // Retained code is a single chunk: its one return answers 0, whatever boundaries the runs
        // carry.
        EXPECT_EQ(c.chunkEnds, 0u);
        EXPECT_GE(c.pageSelections, 1u);
        checkTail(*b, s.bytes);
        runRoutine(*b);  // and it runs: the call keeps the stack aligned for the callee
        if (HasFatalFailure()) return;
    }
}

#else

// Keeps the suite visible as skipped in a build without the decoder.
TEST(GencodeDisasm, SkippedWithoutZydis) { GTEST_SKIP() << "zydis is not installed"; }

#endif

}  // namespace
