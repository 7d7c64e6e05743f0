// Merging and cutting of the run list, over seeded random run lists: every
// element survives in its run, no two runs that could merge are left side by
// side without a boundary between them, never more boundaries than slots,
// and a boundary exactly where the accumulated cost of the pass reaches
// 30,000 while slots remain. Also the battery-RAM page rule for merges and
// the page split of retained runs, through the battery-RAM seam.
#include "Plc_rfsh.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

namespace {

struct Elem {
    char dir;
    u32 size;
    u16 memType;
    u32 off;
    bool operator<(const Elem& o) const {
        return std::tie(off, dir, size, memType) < std::tie(o.off, o.dir, o.size, o.memType);
    }
    bool operator==(const Elem& o) const = default;
};

std::vector<Elem> elementsOf(const std::list<s_plc_rfsh_item>& runs) {
    std::vector<Elem> out;
    for (const auto& r : runs) {
        EXPECT_EQ(r.iZipOff, r.iOff + (r.iCount - 1) * r.iSiz);
        for (u32 i = 0; i < r.iCount; ++i) out.push_back({r.iMod, r.iSiz, r.iMemType, r.iOff + i * r.iSiz});
    }
    std::sort(out.begin(), out.end());
    return out;
}

u64 elementCost(const s_plc_rfsh_item& r, char dir) { return r.iMod == dir ? rfshElementCost(r.iSiz) : 0; }
u64 runCost(const s_plc_rfsh_item& r, char dir) { return elementCost(r, dir) * r.iCount; }

bool contiguous(const s_plc_rfsh_item& lo, const s_plc_rfsh_item& hi) {
    return lo.iMod == hi.iMod && lo.iSiz == hi.iSiz && lo.iMemType == hi.iMemType &&
           static_cast<u64>(lo.iZipOff) + lo.iSiz == hi.iOff;
}

// Checks the cuts of one pass over the list in its order (forward for inputs,
// backward for outputs): a mark belongs to the pass's own runs; with slots
// left, a run of the pass is marked exactly when the cost accumulated since
// the last mark, with the first element of the next run, reaches 30,000 (the
// first element of a chunk after a mark is not counted).
void checkCuts(const std::vector<const s_plc_rfsh_item*>& list, char dir, u32 slots) {
    u32 used = 0;
    u64 acc = runCost(*list[0], dir);
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        const s_plc_rfsh_item& p = *list[i];
        const s_plc_rfsh_item& q = *list[i + 1];
        const u64 decision = acc + elementCost(q, dir);
        if (p.iMod == dir) {
            if (used < slots) {
                EXPECT_EQ(decision >= kChunkCostLimit, p.bInsRet != 0) << dir << " run " << i;
            } else {
                EXPECT_EQ(0, p.bInsRet) << dir << " run " << i << " past the slots";
            }
            if (p.bInsRet) {
                ++used;
                acc = runCost(q, dir) - elementCost(q, dir);
                continue;
            }
        }
        acc = decision + runCost(q, dir) - elementCost(q, dir);
    }
    if (list.back()->iMod == dir) {
        EXPECT_EQ(0, list.back()->bInsRet);
    }
    EXPECT_LE(used, slots);
}

class ZipProperty : public ::testing::TestWithParam<u32> {};

TEST_P(ZipProperty, RandomRunLists) {
    std::mt19937 rng(GetParam());
    const u32 sizes[] = {1, 2, 4, 8, 3, 260};
    for (int round = 0; round < 40; ++round) {
        std::list<s_plc_rfsh_item> runs;
        u32 off = rng() % 16;
        const int n = 1 + static_cast<int>(rng() % 400);
        for (int i = 0; i < n; ++i) {
            s_plc_rfsh_item r;
            r.iSiz = rng() % 8 == 0 ? sizes[rng() % 6] : sizes[rng() % 4];
            r.iMod = rng() % 3 == 0 ? 'Q' : 'I';
            r.iMemType = rng() % 10 == 0 ? kRfshRetained : 0;
            r.iOff = r.iZipOff = off;
            r.RfshName = std::string(1, r.iMod) + "v" + std::to_string(i);
            runs.push_back(r);
            off += r.iSiz + (rng() % 5 == 0 ? rng() % 9 : 0);
            // Runs of one kind come in streaks, as arrays do.
            if (rng() % 4 != 0 && i + 1 < n) {
                s_plc_rfsh_item same = r;
                same.iOff = same.iZipOff = off;
                runs.push_back(same);
                off += same.iSiz;
                ++i;
            }
        }
        const u32 inSlots = rng() % 6, outSlots = rng() % 6;
        const auto before = elementsOf(runs);
        ZipCDec(runs, inSlots, outSlots);
        SCOPED_TRACE("seed " + std::to_string(GetParam()) + " round " + std::to_string(round));
        ASSERT_EQ(before, elementsOf(runs));
        std::vector<const s_plc_rfsh_item*> fwd, bwd;
        for (const auto& r : runs) fwd.push_back(&r);
        bwd.assign(fwd.rbegin(), fwd.rend());
        for (size_t i = 0; i + 1 < fwd.size(); ++i) {
            const auto& p = *fwd[i];
            const auto& q = *fwd[i + 1];
            ASSERT_LE(p.iOff, q.iOff);
            if (contiguous(p, q)) {
                // Only a boundary keeps two mergeable neighbours apart.
                const bool boundary = p.iMod == 'I' ? p.bInsRet != 0 : q.bInsRet != 0;
                EXPECT_TRUE(boundary) << "mergeable neighbours at " << p.iOff;
            }
        }
        checkCuts(fwd, 'I', inSlots);
        checkCuts(bwd, 'Q', outSlots);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZipProperty, ::testing::Values(1u, 2u, 3u, 17u, 2024u, 777u));

TEST(Zip, NoSlotsOneChunkHoweverLong) {
    std::list<s_plc_rfsh_item> runs;
    for (u32 i = 0; i < 1000; ++i) {
        s_plc_rfsh_item r;
        r.iMod = 'I';
        r.iSiz = 8;
        r.iOff = r.iZipOff = i * 16;  // never adjacent
        runs.push_back(r);
    }
    ZipCDec(runs, 0, 0);
    ASSERT_EQ(1000u, runs.size());
    for (const auto& r : runs) EXPECT_EQ(0, r.bInsRet);
}

// Two retained runs side by side merge only inside one battery-RAM page.
TEST(Zip, RetainedRunsMergeOnlyInsideAPage) {
    auto build = [] {
        std::list<s_plc_rfsh_item> runs;
        for (u32 i = 0; i < 8; ++i) {
            s_plc_rfsh_item r;
            r.iMod = 'Q';
            r.iSiz = 4;
            r.iMemType = kRfshRetained;
            r.iOff = r.iZipOff = 16 + i * 4;  // 16..47
            runs.push_back(r);
        }
        return runs;
    };
    auto runs = build();
    ZipCDec(runs, 0, 0);
    EXPECT_EQ(1u, runs.size());  // no battery RAM: one run
    const PlcBatteryRam seam{true, [](u32 off) { return off / 32; }};
    plcRfshSetBatteryRam(&seam);
    runs = build();
    ZipCDec(runs, 0, 0);
    plcRfshSetBatteryRam(nullptr);
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(16u, runs.front().iOff);
    EXPECT_EQ(4u, runs.front().iCount);
    EXPECT_EQ(32u, runs.back().iOff);
    EXPECT_EQ(4u, runs.back().iCount);
}

// Retained variables are copied in runs whose cells stay in one page; sizes
// without a copy template go as bytes and are cut inside a variable.
TEST(Zip, RetainRunsSplitAtPageBoundaries) {
    alignas(8) u8 area[256] = {};
    alignas(8) u8 ram[256] = {};
    const PlcBatteryRam seam{true, [](u32 off) { return off / 64; }};
    const std::vector<PlcRetainRun> list = {
        {4, 30, ram + 8, ram + 8 + 29 * 4, area + 8, area + 8 + 29 * 4},  // cells 8..127: pages 0 and 1
        {3, 10, ram + 170, ram + 197, area + 170, area + 197},            // bytes 170..199: pages 2 and 3
    };
    auto noBattery = plcRetainCodeRuns(list, area);
    ASSERT_EQ(2u, noBattery.size());
    EXPECT_EQ(30u, noBattery[0].count);
    EXPECT_EQ(1u, noBattery[1].size);
    EXPECT_EQ(30u, noBattery[1].count);
    plcRfshSetBatteryRam(&seam);
    const auto split = plcRetainCodeRuns(list, area);
    plcRfshSetBatteryRam(nullptr);
    // Every byte of every cell once, each run inside one 64-byte page.
    std::vector<int> seen(256, 0);
    for (const auto& r : split) {
        const u32 first = static_cast<u32>(r.cell - area);
        const u32 bytes = r.size * r.count;
        EXPECT_EQ(first / 64, (first + bytes - 1) / 64) << "run at " << first << " crosses a page";
        EXPECT_EQ(r.ram - ram, static_cast<std::ptrdiff_t>(first));
        for (u32 b = 0; b < bytes; ++b) ++seen[first + b];
    }
    for (u32 b = 0; b < 256; ++b) {
        const bool inCells = (b >= 8 && b < 128) || (b >= 170 && b < 200);
        EXPECT_EQ(inCells ? 1 : 0, seen[b]) << b;
    }
    ASSERT_EQ(4u, split.size());
    EXPECT_EQ(4u, split[0].size);
    EXPECT_EQ(14u, split[0].count);  // 8..63
    EXPECT_EQ(16u, split[1].count);  // 64..127
    EXPECT_EQ(1u, split[2].size);    // a 3-byte variable cut at 192
    EXPECT_EQ(22u, split[2].count);  // 170..191
    EXPECT_EQ(8u, split[3].count);   // 192..199
}

}  // namespace
