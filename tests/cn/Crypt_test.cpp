// The byte scrambler: frozen known answers (data scrambled once must read
// back in every later build), the round trip for every start value, the
// restart of the keystream at each call, the key offsets, and the long period
// of each register and of the whole generator.
#include "Crypt.h"
#include "NxCom3x.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string hex(const std::vector<u8>& v) {
    std::string s;
    char b[3];
    for (u8 x : v) {
        std::snprintf(b, sizeof b, "%02x", x);
        s += b;
    }
    return s;
}

std::vector<u8> scrambled(u8 start, std::vector<u8> v) {
    CryptBuffer(start, v.data(), static_cast<u32>(v.size()));
    return v;
}

std::vector<u8> bytesOf(const char* s) { return {s, s + std::strlen(s)}; }

u32 keyWord(const char* key, int at) {
    return u32(u8(key[at])) << 24 | u32(u8(key[at + 1])) << 16 | u32(u8(key[at + 2])) << 8 | u8(key[at + 3]);
}

// The keystream of a start: the scrambled image of zero bytes.
std::vector<u8> keystream(u8 start, size_t n) { return scrambled(start, std::vector<u8>(n, 0)); }

// Frozen: the values were also computed by a separate model of the steps
// written from the algorithm's description, not from this code.
TEST(Crypt, KnownAnswers) {
    struct Case {
        u8 start;
        const char* plain;  // null: 16 zero bytes (the keystream itself)
        const char* expected;
    };
    const Case cases[] = {
        {0, nullptr, "d1f0fa02e905c496210b21d8db2a11e6"},
        {1, nullptr, "ed4a085a95d52bda7b14d7090d621580"},
        {28, nullptr, "368b2c5e05068cc1d9eb1006eb030a06"},
        {31, nullptr, "3519596e8dc31b2b0361cb2004d810c1"},
        {0, "G01 X10.5 Y-3 F1200", "96c0cb22b134f4b8142b78f5e80a57d7e6f4f6"},
        {7, "G01 X10.5 Y-3 F1200", "d519344dcd14da08ff094c8e19d58ae428d87e"},
    };
    for (const Case& c : cases) {
        const std::vector<u8> in = c.plain ? bytesOf(c.plain) : std::vector<u8>(16, 0);
        EXPECT_EQ(c.expected, hex(scrambled(c.start, in))) << "start " << int(c.start);
    }
}

TEST(Crypt, TwiceRestoresForEveryStart) {
    std::mt19937 rng(12345);
    std::vector<u8> plain(257);
    for (u8& b : plain) b = static_cast<u8>(rng());
    for (int s = 0; s <= 255; ++s) {
        std::vector<u8> v = plain;
        CryptBuffer(static_cast<u8>(s), v.data(), static_cast<u32>(v.size()));
        ASSERT_NE(plain, v) << "start " << s << " changed nothing";
        CryptBuffer(static_cast<u8>(s), v.data(), static_cast<u32>(v.size()));
        ASSERT_EQ(plain, v) << "start " << s;
    }
    // Another start does not undo it.
    std::vector<u8> v = plain;
    CryptBuffer(0, v.data(), static_cast<u32>(v.size()));
    CryptBuffer(1, v.data(), static_cast<u32>(v.size()));
    EXPECT_NE(plain, v);
}

TEST(Crypt, StartsOutsideTheKeyAreStartZero) {
    // The default key has 35 characters: starts above 31 fall back to 0.
    const std::vector<u8> zero = keystream(0, 64);
    for (int s : {32, 33, 100, 200, 255}) EXPECT_EQ(zero, keystream(static_cast<u8>(s), 64)) << s;
    for (int s : {1, 27, 28, 31}) EXPECT_NE(zero, keystream(static_cast<u8>(s), 64)) << s;
}

TEST(Crypt, KeyOffsetsAndSignedBytes) {
    const char* k = kCryptDefaultKey;
    struct Case {
        int start;
        int a, b, c;  // offsets of the three registers in the key
    };
    const Case cases[] = {{0, 0, 4, 8}, {5, 5, 9, 13}, {23, 23, 27, 31}, {24, 24, 28, 0}, {28, 28, 0, 4},
                          {31, 31, 0, 4}, {32, 0, 4, 8}, {-1, 0, 4, 8}};
    for (const Case& c : cases) {
        SetKey(nullptr, c.start);
        const CryptRegisters r = cryptRegisters();
        EXPECT_EQ(keyWord(k, c.a), r.a) << c.start;
        EXPECT_EQ(keyWord(k, c.b), r.b) << c.start;
        EXPECT_EQ(keyWord(k, c.c), r.c) << c.start;
    }
    // An empty key is the default key.
    SetKey("", 3);
    EXPECT_EQ(keyWord(k, 3), cryptRegisters().a);
    // A byte of 0x80 or above is a signed byte: it also sets the higher bits.
    SetKey("\x80" "BCDabcdefgh#", 0);
    EXPECT_EQ(0x80424344u, cryptRegisters().a);
    SetKey("ABC\xF0" "abcdefgh#", 0);
    EXPECT_EQ(0xFFFFFFF0u, cryptRegisters().a);
    // A key longer than its buffer is cut to 99 characters: offsets stay inside.
    const std::string longKey(300, 'K');
    SetKey(longKey.c_str(), 95);
    EXPECT_EQ(keyWord(longKey.c_str(), 0), cryptRegisters().a) << "95 + 8 is past 99 - 4";
    // A key shorter than 12 characters reads the buffer's zero padding.
    SetKey("AB", 0);
    EXPECT_EQ(0x41420000u, cryptRegisters().a);
}

TEST(Crypt, EachCallRestartsTheKeystream) {
    const std::vector<u8> plain = bytesOf("0123456789");
    std::vector<u8> one = plain, two = plain;
    CryptBuffer(4, one.data(), 10);
    CryptBuffer(4, two.data(), 5);
    CryptBuffer(4, two.data() + 5, 5);
    // The first halves agree; the second call starts the keystream again.
    EXPECT_TRUE(std::equal(one.begin(), one.begin() + 5, two.begin()));
    EXPECT_FALSE(std::equal(one.begin() + 5, one.end(), two.begin() + 5));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(two[i] ^ plain[i], two[5 + i] ^ plain[5 + i]) << i;
    // A length of 0 or a null buffer only sets the key.
    std::vector<u8> v = plain;
    CryptBuffer(4, v.data(), 0);
    CryptBuffer(4, nullptr, 10);
    EXPECT_EQ(plain, v);
}

// Brent's cycle search over at most `steps` steps of f from x0: the cycle
// length, or 0 when no state repeated within the steps.
template <typename State, typename F>
u64 cycleWithin(State x0, F f, u64 steps) {
    u64 power = 1, lambda = 1, done = 1;
    State tortoise = x0, hare = f(x0);
    while (!(tortoise == hare)) {
        if (done >= steps) return 0;
        if (power == lambda) {
            tortoise = hare;
            power *= 2;
            lambda = 0;
        }
        hare = f(hare);
        ++lambda;
        ++done;
    }
    return lambda;
}

constexpr u64 kSteps = 1u << 20;
constexpr u64 kShortest = 1u << 16;

TEST(Crypt, ConstantsKeepTheRegistersAwayFromZero) {
    for (const CryptConstants& k : {kCryptA, kCryptB, kCryptC}) {
        EXPECT_EQ(1u, (k.mask >> 1) & 1u) << "an odd step must land on an even value";
        EXPECT_EQ(0x80000000u, k.set);
        EXPECT_EQ(0x7FFFFFFFu, k.keep);
        EXPECT_NE(0u, k.seed);
        u32 out = 0;
        // From any of a spread of states, a step never gives 0.
        std::mt19937 rng(7);
        for (int i = 0; i < 100000; ++i) {
            const u32 r = static_cast<u32>(rng()) | 1u << (i % 32);
            EXPECT_NE(0u, cryptStep(r, k, &out));
        }
    }
}

TEST(Crypt, NoShortCycleInAnyRegister) {
    const CryptConstants* regs[] = {&kCryptA, &kCryptB, &kCryptC};
    // Every value the default key loads (starts 0 to 31 give the offsets in
    // use), plus values with the high bits set and the seeds.
    std::vector<u32> starts;
    for (int s = 0; s <= 31; ++s) {
        SetKey(nullptr, s);
        const CryptRegisters r = cryptRegisters();
        starts.insert(starts.end(), {r.a, r.b, r.c});
    }
    starts.insert(starts.end(), {0xFFFFFFFFu, 0x80000000u, 0xFFFFFF80u, 1u, kCryptA.seed, kCryptB.seed,
                                 kCryptC.seed});
    for (int i = 0; i < 3; ++i) {
        const CryptConstants& k = *regs[i];
        const auto f = [&k](u32 r) {
            u32 out;
            return cryptStep(r, k, &out);
        };
        for (u32 x0 : starts) {
            const u64 cycle = cycleWithin(x0, f, kSteps);
            EXPECT_TRUE(cycle == 0 || cycle >= kShortest)
                << "register " << i << " from " << std::hex << x0 << ": cycle " << std::dec << cycle;
        }
    }
}

TEST(Crypt, NoShortCycleInTheGenerator) {
    struct G {
        u32 a, b, c;
        bool operator==(const G& o) const { return a == o.a && b == o.b && c == o.c; }
    };
    // One keystream bit per step.
    const auto f = [](G g) {
        u32 sel, out;
        g.a = cryptStep(g.a, kCryptA, &sel);
        if (sel) g.b = cryptStep(g.b, kCryptB, &out);
        else g.c = cryptStep(g.c, kCryptC, &out);
        return g;
    };
    for (int s : {0, 13, 28}) {
        SetKey(nullptr, s);
        const CryptRegisters r = cryptRegisters();
        const u64 cycle = cycleWithin(G{r.a, r.b, r.c}, f, kSteps);
        EXPECT_TRUE(cycle == 0 || cycle >= kShortest) << "start " << s << ": cycle " << cycle;
    }
    // The keystream of a long buffer does not repeat with a short period.
    const std::vector<u8> ks = keystream(0, 1u << 17);
    for (size_t period = 1; period <= 4096; ++period)
        ASSERT_FALSE(std::equal(ks.begin() + period, ks.begin() + period + 4096, ks.begin())) << period;
}

TEST(Crypt, ConcurrentCallsKeepTheirKeystreams) {
    std::vector<std::vector<u8>> expected;
    for (int s = 0; s < 4; ++s) expected.push_back(keystream(static_cast<u8>(s * 7), 4096));
    std::vector<std::thread> threads;
    std::array<int, 4> bad{};
    for (int s = 0; s < 4; ++s)
        threads.emplace_back([&, s] {
            for (int round = 0; round < 50; ++round)
                if (keystream(static_cast<u8>(s * 7), 4096) != expected[s]) ++bad[s];
        });
    for (auto& t : threads) t.join();
    for (int s = 0; s < 4; ++s) EXPECT_EQ(0, bad[s]) << "thread " << s;
}

}  // namespace
