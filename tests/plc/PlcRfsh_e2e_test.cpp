// The PLC refresh end to end, for both code backends: seeded random
// declarations on the fixture definition, area 0 and the PLC image filled
// with random bytes, the chunks run one at a time through the exports; after
// chunk k exactly the runs of chunks 0..k are copied and no other byte of
// either area changed, against a plain reference copier, and after the last
// chunk the copied bytes are exactly the declared variables. The ring
// refresh runs the same code through its hooks. plcsim, the PLC runtime's
// stand-in, runs as its own process.
#include "PlcRfshFixture.h"

#include <map>
#include <random>

namespace {

using plctest::PlcTest;
using plctest::Var;

struct Candidate {
    const char* name;
    u32 count;
};
const Candidate kCandidates[] = {{"IO", 64},  {"VAR", 10}, {"BY", 16},   {"WD", 12},  {"DB", 6},    {"X", 1},
                                 {"Y", 1},    {"RA", 1},   {"RB", 1},    {"C", 1},    {"CK", 4},    {"D", 1},
                                 {"W", 8},    {"SCAT", 64}, {"BULK", 400}, {"DBL", 100}, {"WB", 200}, {"sys", 1}};

// The chunks of one direction from the runs the stop generated: inputs close
// after a marked run, outputs open with one; both in ascending order.
std::vector<std::vector<Gencode::CodeRun>> chunksOf(const std::vector<Gencode::CodeRun>& runs, u8 dir) {
    std::vector<std::vector<Gencode::CodeRun>> chunks(1);
    for (const auto& r : runs) {
        if (r.dir != dir) continue;
        if (dir == 'Q' && r.boundary) chunks.emplace_back();  // a mark on the first output leaves chunk 0 empty
        if (r.size == 1 || r.size == 2 || r.size == 4 || r.size == 8) chunks.back().push_back(r);
        if (dir == 'I' && r.boundary) chunks.emplace_back();
    }
    return chunks;
}

void referenceCopy(const std::vector<Gencode::CodeRun>& runs, const u8* from, u8* to) {
    for (const auto& r : runs)
        for (u32 b = 0; b < r.size * r.count; ++b) to[r.offset + b] = from[r.offset + b];
}

class PlcE2E : public PlcTest, public ::testing::WithParamInterface<std::tuple<Gencode::Backend, u32>> {};

TEST_P(PlcE2E, ChunksCopyExactlyTheirRuns) {
    const auto [backend, seed] = GetParam();
    Gencode::forceBackend(backend);
    std::mt19937 rng(seed);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        InputInRedirTab = static_cast<u16>(rng() % 8);
        OutputInRedirTab = static_cast<u16>(rng() % 8);
        ASSERT_EQ(0u, _PlcStartRfshDeclaration(0, 0));
        // The declared elements and the direction each ends with (Q wins).
        std::map<std::string, char> declared;
        // Q wins, except that a checksum variable is never an output run.
        auto note = [&](const std::string& name, char dir) {
            if (dir == 'Q' && (var(name.c_str()).memType & 0x4000)) return;
            char& d = declared[name];
            d = d == 'Q' ? 'Q' : dir;
        };
        for (int k = 0; k < 30; ++k) {
            const Candidate& c = kCandidates[rng() % std::size(kCandidates)];
            const u32 first = rng() % c.count;
            const u32 n = 1 + rng() % (c.count - first);
            const char dir = rng() % 2 ? 'I' : 'Q';
            std::string base = c.name;
            const bool bracket = rng() % 2;
            const std::string sym = c.count == 1 ? base : base + (bracket ? "[" + std::to_string(first) + "]" : std::to_string(first));
            if (rng() % 4 == 0 && c.count > 1) {
                ASSERT_EQ(0u, _PlcSetRegRfsh((std::string(1, dir) + base).c_str(), 0));  // the whole array
                for (u32 i = 0; i < c.count; ++i) note(base + std::to_string(i), dir);
                continue;
            }
            ASSERT_EQ(0u, _PlcDeclareRfshList(sym.c_str(), static_cast<int>(n), dir, 0)) << sym;
            for (u32 i = first; i < first + n; ++i) note(base + std::to_string(i), dir);
        }
        ASSERT_EQ(0u, _PlcStopRfshDeclaration(0));
        const auto runs = plcRfshView().lastRuns;
        // The bytes that must end up copied, from the declarations alone.
        std::vector<char> want(imageBytes(), 0);
        for (const auto& [name, dir] : declared) {
            const Var v = var(name.c_str());
            for (long b = 0; b < v.siz; ++b) want[v.off + b] = dir;
        }
        std::vector<char> have(imageBytes(), 0);
        for (const auto& r : runs)
            for (u32 b = 0; b < r.size * r.count; ++b) have[r.offset + b] = static_cast<char>(r.dir);
        for (u32 b = 0; b < imageBytes(); ++b) ASSERT_EQ(want[b], have[b]) << "the runs are the declared variables, byte " << b;

        for (u8 dir : {u8('I'), u8('Q')}) {
            const auto chunks = chunksOf(runs, dir);
            std::vector<u8> a(areaBytes()), img(imageBytes());
            for (auto& x : a) x = static_cast<u8>(rng());
            for (auto& x : img) x = static_cast<u8>(rng());
            std::memcpy(area0(), a.data(), a.size());
            std::memcpy(image(), img.data(), img.size());
            if (dir == 'I') InitPlcRfshRegRead();
            else InitPlcRfshRegWrite();
            for (size_t k = 0; k <= chunks.size(); ++k) {
                if (dir == 'I') _PlcRfshRegRead();
                else _PlcRfshRegWrite();
                if (k < chunks.size()) {
                    if (dir == 'I') referenceCopy(chunks[k], a.data(), img.data());
                    else referenceCopy(chunks[k], img.data(), a.data());
                }
                ASSERT_EQ(0, std::memcmp(area0(), a.data(), a.size())) << char(dir) << " chunk " << k;
                ASSERT_EQ(0, std::memcmp(image(), img.data(), img.size())) << char(dir) << " chunk " << k;
            }
            EXPECT_FALSE(dir == 'I' ? plcRfshView().readPending : plcRfshView().writePending);
        }
        // The ring refresh runs all chunks through its hooks.
        std::vector<u8> a(area0(), area0() + areaBytes());
        RfshIOInput(1, 0);
        std::vector<u8> img(image(), image() + imageBytes());
        for (u32 b = 0; b < imageBytes(); ++b)
            if (have[b] == 'I') {
                ASSERT_EQ(a[b], img[b]) << b;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, PlcE2E,
                         ::testing::Combine(::testing::Values(Gencode::Backend::kNative, Gencode::Backend::kInterpreter),
                                            ::testing::Values(1u, 42u, 9001u)));

TEST(PlcStandIn, RunsAsItsOwnProcess) {
    nxtest::ScopedNxEnv env("plcsim");
    const nxtest::ToolRun r = nxtest::runTool(nxtest::binDir() + "/plcsim", {varstest::fixture("plc.def"), "--seed", "7"},
                                              env.root() + "/plcsim", 120000, {},
                                              nxtest::ErrText::kWithOutput);
    if (r.timedOut) FAIL() << "plcsim did not end";
    EXPECT_EQ(0, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("bound 67 of 67")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("mismatches 0")) << r.out;
    EXPECT_TRUE(nxtest::shmFilesOf(env.ns()).empty()) << "namespace left behind";
}

}  // namespace
