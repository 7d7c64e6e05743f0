// Shared-area descriptor, board detection and paged battery RAM: the
// descriptor's fields without a battery RAM, detection on both system
// families with no device and with a fake board, the memory latch on a fake
// window, the page conversions, the typed accessors and the page-crossing
// copies, with and without a window.
#include "VarsFixture.h"

#include <cstdlib>
#include <map>

using varstest::VarsTest;

namespace {

constexpr u32 kBase = 0xC0000;                       // board memory base before NT
constexpr u32 kLrb = kBase + kLrbRegistersOffset;    // LRB registers
constexpr u32 kWindow = 0x00A00000;                  // a paged window of the fake

// A board: keyboard device answer, LRB register bytes, a latch register and a
// 32 KB window over pages of battery RAM. Records every latch write and every
// window transfer (page, bytes).
struct FakeBoard {
    bool kbdPresent = false;
    u8 kbdAnswer = 15;
    int kbdCalls = 0;
    bool baseKnown = true;
    std::map<u32, u8> regs;
    std::vector<u16> latchWrites;
    u16 latch = 0;
    std::map<u32, std::vector<u8>> pages;
    std::vector<std::pair<u32, u32>> transfers;
    bool windowMapped = true;

    std::vector<u8>& page(u32 p) {
        auto& v = pages[p];
        if (v.empty()) v.assign(kPageBytes, 0);
        return v;
    }
    BoardOps ops() {
        BoardOps o{};
        o.ctx = this;
        o.readKbdBoardType = [](void* c, u8* t) {
            auto* b = static_cast<FakeBoard*>(c);
            ++b->kbdCalls;
            if (!b->kbdPresent) return false;
            *t = b->kbdAnswer;
            return true;
        };
        o.boardMemoryBase = [](void* c, u32* base) {
            auto* b = static_cast<FakeBoard*>(c);
            if (!b->baseKnown) return false;
            *base = kBase;
            return true;
        };
        if (!windowMapped) return o;
        o.read = [](void* c, u32 a, void* out, u32 n) {
            auto* b = static_cast<FakeBoard*>(c);
            if (a >= kWindow && a + n <= kWindow + kPageBytes) {
                std::memcpy(out, b->page(b->latch / 2).data() + (a - kWindow), n);
                b->transfers.emplace_back(b->latch / 2, n);
                return true;
            }
            for (u32 i = 0; i < n; ++i) {
                auto it = b->regs.find(a + i);
                static_cast<u8*>(out)[i] = it == b->regs.end() ? 0xFF : it->second;
            }
            return true;
        };
        o.write = [](void* c, u32 a, const void* in, u32 n) {
            auto* b = static_cast<FakeBoard*>(c);
            if (a == kLrb + kLatchRegister && n == 2) {
                std::memcpy(&b->latch, in, 2);
                b->latchWrites.push_back(b->latch);
                return true;
            }
            if (a >= kWindow && a + n <= kWindow + kPageBytes) {
                std::memcpy(b->page(b->latch / 2).data() + (a - kWindow), in, n);
                b->transfers.emplace_back(b->latch / 2, n);
                return true;
            }
            return false;
        };
        return o;
    }
};

class VarsPage : public VarsTest {
protected:
    void SetUp() override {
        VarsTest::SetUp();
        unsetenv("NX_PRE_NT");
        attach();
        CurrentMemoryLatch = kNoPage;  // as the library is loaded
    }
    void TearDown() override {
        unsetenv("NX_PRE_NT");
        VarsTest::TearDown();
    }
    s_ram& ram() { return *gProc.PRam; }
    // A board 11 with mapped registers and window, as a board stand-in gives.
    void mapFakeBoard(FakeBoard& b) {
        const BoardOps o = b.ops();
        varsSetBoardOps(&o);
        ram().bLRBId = 11;
        ram().LRBAddress = kLrb;
        ram().PagedMemoryAddress = kWindow;
    }
};

TEST_F(VarsPage, DescriptorWithoutBatteryRam) {
    env_->writeIni("[COM]\nRetainMode=1\n");
    ASSERT_EQ(0u, InitPromsStruct(1, 0));
    EXPECT_EQ(0u, proms.phead_cram);
    EXPECT_EQ(1048544u, proms.cram_size);
    EXPECT_EQ(0, proms.cram_compact);  // RetainMode is read only with a battery RAM
    EXPECT_EQ(0u, StartUp_SharedStatus);
    EXPECT_EQ(0u, ram().pCramRetainStatusAddress);
    EXPECT_EQ(0u, ram().pCramRetainCheckAddress);
    EXPECT_EQ(0u, ram().pCramSharedStartAddress);
    EXPECT_EQ(0x800000u, proms.vars_size);
    EXPECT_EQ(2048u, proms.max_ios);
    EXPECT_EQ(0, proms.pram);
    long size = 0;
    u32 first = 99;
    EXPECT_EQ(0u, GetCramAddr(&size, &first));
    EXPECT_EQ(1048560, size);
    EXPECT_EQ(0u, first);
    EXPECT_EQ(gProc.PRam, GetRamAddr(0));
}

TEST(VarsPageNoArea, DescriptorNeedsTheSharedArea) {
    ASSERT_EQ(nullptr, gProc.PRam);
    EXPECT_EQ(kErrInsufficientRamSpace, InitPromsStruct(1, 1));
}

TEST_F(VarsPage, DetectionOnNtFamily) {
    // No keyboard device on this machine: no board.
    ram().bLRBId = 0;
    ASSERT_EQ(0u, InitPromsStruct(1, 1));
    EXPECT_EQ(kNoBoard, ram().bLRBId);
    EXPECT_EQ(0u, ram().LRBAddress);
    EXPECT_EQ(0u, ram().PagedMemoryAddress);

    FakeBoard b;
    b.kbdPresent = true;
    b.kbdAnswer = 11;
    const BoardOps o = b.ops();
    varsSetBoardOps(&o);
    ASSERT_EQ(0u, InitPromsStruct(1, 1));
    EXPECT_EQ(11, ram().bLRBId);
    EXPECT_EQ(0u, ram().LRBAddress);  // the registers are not mapped on this road
    EXPECT_EQ(1, b.kbdCalls);
    u8 board = 0;
    EXPECT_EQ(0u, GetComunicationChannel(&board));
    EXPECT_EQ(11, board);

    // Without the board check the device is not asked.
    ASSERT_EQ(0u, InitPromsStruct(1, 0));
    EXPECT_EQ(kNoBoard, ram().bLRBId);
    EXPECT_EQ(1, b.kbdCalls);

    // A device that does not answer leaves no board.
    b.kbdPresent = false;
    ASSERT_EQ(0u, InitPromsStruct(1, 1));
    EXPECT_EQ(kNoBoard, ram().bLRBId);
}

TEST_F(VarsPage, DetectionBeforeNt) {
    setenv("NX_PRE_NT", "1", 1);
    struct Case {
        u8 at26, at25, at24;
        u8 type;
    } cases[] = {
        {0xF3, 0xFF, 0xFF, 3}, {0xFF, 0x2B, 0xFF, 11}, {0xFF, 0xFF, 0x03, 3}, {0xFF, 0xFF, 0xFF, 15},
    };
    for (const Case& c : cases) {
        FakeBoard b;
        b.regs[kLrb + 0x26] = c.at26;
        b.regs[kLrb + 0x25] = c.at25;
        b.regs[kLrb + 0x24] = c.at24;
        const BoardOps o = b.ops();
        varsSetBoardOps(&o);
        ASSERT_EQ(0u, InitPromsStruct(1, 1));
        EXPECT_EQ(c.type, ram().bLRBId) << int(c.at26) << " " << int(c.at25) << " " << int(c.at24);
        EXPECT_EQ(c.type == 15 ? 0u : kLrb, ram().LRBAddress);
        EXPECT_EQ(0u, ram().PagedMemoryAddress);
    }
    // No memory-key device: no board base, no board.
    varsSetBoardOps(nullptr);
    ASSERT_EQ(0u, InitPromsStruct(1, 1));
    EXPECT_EQ(kNoBoard, ram().bLRBId);
    EXPECT_EQ(0u, ram().LRBAddress);
    // A base but no window to read the type from: no board.
    FakeBoard unmapped;
    unmapped.windowMapped = false;
    const BoardOps o = unmapped.ops();
    varsSetBoardOps(&o);
    ASSERT_EQ(0u, InitPromsStruct(1, 1));
    EXPECT_EQ(kNoBoard, ram().bLRBId);
}

TEST_F(VarsPage, AllignAddressTable) {
    const struct {
        u32 off, size, want;
    } cases[] = {{13, 4, 16}, {16, 4, 16}, {0, 8, 0}, {7, 1, 7}, {9, 8, 16}, {0xFFFFFFF0u, 8, 0xFFFFFFF0u}};
    for (const auto& c : cases) EXPECT_EQ(c.want, AllignAddress(c.off, c.size)) << c.off << " " << c.size;
}

TEST_F(VarsPage, ConversionTables) {
    ram().PagedMemoryAddress = kWindow;
    const struct {
        u32 address, page, window;
    } toPaged[] = {
        {kPagedBase + 3 * kPageBytes + 5, 3, kWindow + 5},
        {kPagedBase, 0, kWindow},
        {kPagedBase + kPageBytes - 1, 0, kWindow + kPageBytes - 1},
        {0xFFFFFFFFu, (0xFFFFFFFFu - kPagedBase) / kPageBytes, kWindow + kPageBytes - 1},
        {0x12345678u, 0, 0x12345678u},
        {kPagedBase - 1, 0, kPagedBase - 1},
    };
    for (const auto& c : toPaged) {
        u32 page = 77;
        EXPECT_EQ(c.window, VirtualAddressToPagedAddress(c.address, &page)) << std::hex << c.address;
        EXPECT_EQ(c.page, page) << std::hex << c.address;
        if (isPagedAddress(c.address)) {
            EXPECT_EQ(c.address, PagedAddressToVirtualAddress(c.window, c.page));
        }
    }
    EXPECT_EQ(0u, PagedAddressToVirtualAddress(kWindow - 1, 2));
    EXPECT_EQ(0u, PagedAddressToVirtualAddress(kWindow + kPageBytes, 2));
    EXPECT_EQ(kPagedBase + 2 * kPageBytes + 9, PagedAddressToVirtualAddress(kWindow + 9, 2));

    // The retained copy of an area-0 offset: plain without a battery RAM ...
    u32 page = 5;
    EXPECT_EQ(40000u, LinearOffsetToPagedOffset(40000, &page));
    EXPECT_EQ(0u, page);
    EXPECT_EQ(40000u, LinearOffsetToVirtualAddress(40000));
    // ... and paged behind a battery-RAM head.
    ram().pCramSharedStartAddress = kPagedBase + kCramHeadBytes;
    EXPECT_EQ(kPagedBase + 16 + 40000, LinearOffsetToVirtualAddress(40000));
    EXPECT_EQ((16 + 40000) % kPageBytes, LinearOffsetToPagedOffset(40000, &page));
    EXPECT_EQ(1u, page);
    ram().pCramSharedStartAddress = 0;
}

TEST_F(VarsPage, LatchOnFakeWindow) {
    EXPECT_EQ(kNoPage, SelectMemoryLatch(kNoPage));
    InitMemoryLatch();
    EXPECT_EQ(0u, SelectMemoryLatch(kNoPage));
    EXPECT_EQ(0u, SaveISRMemoryBank());

    FakeBoard b;
    mapFakeBoard(b);
    EXPECT_EQ(7u, SelectMemoryLatch(7));
    EXPECT_EQ(7u, SelectMemoryLatch(7));
    ASSERT_EQ(1u, b.latchWrites.size());  // the same page is not written again
    EXPECT_EQ(14, b.latchWrites[0]);
    EXPECT_EQ(7u, SaveISRMemoryBank());
    EXPECT_EQ(2u, RestoreISRMemoryBank(2));
    EXPECT_EQ(4, b.latchWrites.back());

    // No board: remembered, not written.
    ram().bLRBId = kNoBoard;
    EXPECT_EQ(9u, SelectMemoryLatch(9));
    EXPECT_EQ(2u, b.latchWrites.size());
    // A board whose registers are not mapped here (LRBAddress 0): nothing is
    // written through address 0.
    ram().bLRBId = 11;
    ram().LRBAddress = 0;
    EXPECT_EQ(10u, SelectMemoryLatch(10));
    EXPECT_EQ(2u, b.latchWrites.size());
    // A board with no window writer: nothing written either.
    ram().LRBAddress = kLrb;
    varsSetBoardOps(nullptr);
    EXPECT_EQ(11u, SelectMemoryLatch(11));
    EXPECT_EQ(2u, b.latchWrites.size());
}

TEST_F(VarsPage, TypedAccessThroughTheWindow) {
    FakeBoard b;
    mapFakeBoard(b);
    InitMemoryLatch();
    const PagedAddr a{kPagedBase + 5 * kPageBytes + 100};
    VirtualAddress_WriteDword(a, 0xA1B2C3D4u);
    EXPECT_EQ(5u, CurrentMemoryLatch);
    EXPECT_EQ(0xD4, b.page(5)[100]);
    EXPECT_EQ(0xA1, b.page(5)[103]);
    VirtualAddress_WriteByte(PagedAddr{kPagedBase + 7}, 0x5A);
    EXPECT_EQ(0x5A, b.page(0)[7]);
    EXPECT_EQ(0x5Au, VirtualAddress_ReadByte(PagedAddr{kPagedBase + 7}));
    EXPECT_EQ(0xA1B2C3D4u, VirtualAddress_ReadDword(a));
    EXPECT_EQ(0xC3D4u, VirtualAddress_ReadWord(a));
    // A double moves as two dwords, the low half first.
    b.transfers.clear();
    const PagedAddr d{kPagedBase + 2 * kPageBytes + 64};
    VirtualAddress_WriteDouble(d, 8.96);
    ASSERT_EQ(2u, b.transfers.size());
    EXPECT_EQ(4u, b.transfers[0].second);
    EXPECT_EQ(8.96, VirtualAddress_ReadDouble(d));
    const u8 want[8] = {0xEC, 0x51, 0xB8, 0x1E, 0x85, 0xEB, 0x21, 0x40};
    EXPECT_EQ(0, std::memcmp(want, b.page(2).data() + 64, 8));
    // An element that would cross the window's end is refused.
    VirtualAddress_WriteDword(PagedAddr{kPagedBase + kPageBytes - 2}, 0xFFFFFFFFu);
    EXPECT_EQ(0, b.page(0)[kPageBytes - 1]);
    EXPECT_EQ(0u, VirtualAddress_ReadDword(PagedAddr{kPagedBase + kPageBytes - 2}));
    // A plain address of this process is read and written directly, page 0.
    u32 plain = 0;
    VirtualAddress_WriteDword(&plain, 77);
    EXPECT_EQ(77u, plain);
    EXPECT_EQ(77u, VirtualAddress_ReadDword(&plain));
    EXPECT_EQ(0u, CurrentMemoryLatch);
}

TEST_F(VarsPage, NoWindowReadsZeroAndDropsWrites) {
    FakeBoard b;
    mapFakeBoard(b);
    ram().PagedMemoryAddress = 0;  // as on this system: no window mapped
    b.transfers.clear();
    const PagedAddr a{kPagedBase + 3 * kPageBytes + 8};
    VirtualAddress_WriteDword(a, 0x11223344u);
    VirtualAddress_WriteDouble(a, 1.5);
    EXPECT_TRUE(b.transfers.empty());
    EXPECT_EQ(0u, VirtualAddress_ReadDword(a));
    EXPECT_EQ(0.0, VirtualAddress_ReadDouble(a));
    u8 buf[100];
    std::memset(buf, 0xEE, sizeof buf);
    VirtualAddress_ReadBuffer(a, buf, sizeof buf);
    for (u8 c : buf) ASSERT_EQ(0, c);
    VirtualAddress_WriteBuffer(a, buf, sizeof buf);
    EXPECT_TRUE(b.transfers.empty());
    // An address below the paged range is no battery-RAM address.
    VirtualAddress_WriteDword(PagedAddr{0x1000}, 5);
    EXPECT_EQ(0u, VirtualAddress_ReadDword(PagedAddr{0x1000}));
    EXPECT_TRUE(b.transfers.empty());
}

TEST_F(VarsPage, BufferCopyAcrossPages) {
    FakeBoard b;
    mapFakeBoard(b);
    InitMemoryLatch();
    std::vector<u8> data(40000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7 + 3);
    const PagedAddr start{kPagedBase + 2 * kPageBytes + 30000};
    VirtualAddress_WriteBuffer(start, data.data(), static_cast<u32>(data.size()));
    const std::vector<std::pair<u32, u32>> chunks = {{2, 2768}, {3, 32768}, {4, 4464}};
    EXPECT_EQ(chunks, b.transfers);
    EXPECT_EQ(0, std::memcmp(b.page(2).data() + 30000, data.data(), 2768));
    EXPECT_EQ(0, std::memcmp(b.page(3).data(), data.data() + 2768, 32768));
    EXPECT_EQ(0, std::memcmp(b.page(4).data(), data.data() + 2768 + 32768, 4464));
    b.transfers.clear();
    std::vector<u8> back(data.size());
    VirtualAddress_ReadBuffer(start, back.data(), static_cast<u32>(back.size()));
    EXPECT_EQ(chunks, b.transfers);
    EXPECT_EQ(data, back);
    // A plain buffer is copied in one piece.
    std::vector<u8> plain(100, 0);
    VirtualAddress_WriteBuffer(plain.data(), data.data(), 100);
    EXPECT_EQ(0, std::memcmp(plain.data(), data.data(), 100));
}

}  // namespace
