// The fetch of the CN's definition text against a scripted CN memory: chunk
// sizes as they come, empty and oversized chunks, texts without a NUL,
// lengths past the reference copy, read errors, the checksum of a text with
// bytes of 0x80 and above; the service-8 reply; the names a fetch may write.
#include "Defcnsrv_remote.h"
#include "NxErrors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A CN memory holding `bytes` at 0x1000; each read gives at most `perRead`
// bytes (0: none), or `error` once `failAt` reads were made.
struct Cn {
    std::string bytes;
    u32 perRead = 1000;
    // The count of reads starts at 1, so a failAt of 0 never fails.
    u32 failAt = 0, error = 0;
    bool claimMore = false;  // a reply that says it brought more than asked
    u32 reads = 0;
    static u32 read(void* ctx, u32 address, u32 n, u8* out, u16* got) {
        auto* c = static_cast<Cn*>(ctx);
        if (++c->reads == c->failAt) return c->error;
        const u32 off = address - 0x1000;
        // An address just at the end is let through and gives 0 bytes with code 0; only one beyond
        // it is an error. Below 0x1000 the offset has wrapped, hence the test of the address
        // itself.
        if (address < 0x1000 || off > c->bytes.size()) return kErrInvalidResourceOffset;
        u32 k = std::min<u32>({n, c->perRead, static_cast<u32>(c->bytes.size()) - off});
        std::memcpy(out, c->bytes.data() + off, k);
        *got = static_cast<u16>(c->claimMore ? n + 1 : k);
        return 0;
    }
};

struct Fetch {
    u32 code;
    std::string text;
    u32 sum;
    int lines;
    u32 reads;
};
Fetch fetch(Cn& cn, u32 length, u32 chunk = 986) {
    // The buffer has exactly length bytes, so a write past them leaves the vector; length 0 still
    // gets one byte for strnlen to look at.
    std::vector<char> t(length ? length : 1, 0);
    Fetch f{0, {}, 0, 0, 0};
    f.code = defcnFetchText(0x1000, length, chunk, Cn::read, &cn, t.data(), &f.sum, &f.lines);
    f.text = std::string(t.data(), strnlen(t.data(), t.size()));
    f.reads = cn.reads;
    return f;
}

TEST(VarsRemoteFetch, ChunksAsTheyCome) {
    const std::string text = "dword D[4];\nword W;\n";
    struct Case {
        const char* what;
        u32 perRead, chunk;
        // The text is 20 bytes and its NUL, 21 in all: chunks of 5 need 5 reads, 3 at a time 7,
        // and single bytes 21.
        u32 reads;
    } cases[] = {
        {"one chunk", 1000, 986, 1},
        {"chunks of 5", 1000, 5, 5},
        {"the CN gives 3 at a time", 3, 986, 7},
        {"chunk of 1", 1000, 1, 21},
    };
    for (const Case& c : cases) {
        Cn cn{text + '\0'};
        cn.perRead = c.perRead;
        const Fetch f = fetch(cn, static_cast<u32>(text.size() + 1), c.chunk);
        EXPECT_EQ(0u, f.code) << c.what;
        EXPECT_EQ(text, f.text) << c.what;
        EXPECT_EQ(2, f.lines) << c.what;
        EXPECT_EQ(c.reads, f.reads) << c.what;
    }
}

// Each case must end with its code after a few reads, also when the CN brings no bytes at all.
// "length past the text" first gets the 3 bytes of abc, then an empty reply at the end, which must
// stop the fetch instead of being asked for again.
TEST(VarsRemoteFetch, HostileTextsEnd) {
    struct Case {
        const char* what;
        std::string bytes;
        u32 length, perRead;
        bool claimMore;
        u32 want;
    } cases[] = {
        {"length 0", std::string("a\0", 2), 0, 1000, false, kErrRemoteDefcnFileNotPresent},
        {"over 200,000 bytes", std::string(10, 'a'), 200001, 1000, false, kErrTooManyDefinedResource},
        {"no NUL within the length", std::string(50, 'a') + '\0', 20, 1000, false, kErrRemoteDefcnFileNotPresent},
        {"empty chunks", std::string("abc\0", 4), 4, 0, false, kErrRemoteDefcnFileNotPresent},
        {"more than asked", std::string("abc\0", 4), 4, 1000, true, kErrRemoteDefcnFileNotPresent},
        {"length past the text", std::string("abc", 3), 4, 1000, false, kErrRemoteDefcnFileNotPresent},
    };
    for (const Case& c : cases) {
        Cn cn{c.bytes};
        cn.perRead = c.perRead;
        cn.claimMore = c.claimMore;
        const Fetch f = fetch(cn, c.length);
        EXPECT_EQ(c.want, f.code) << c.what;
        EXPECT_LE(f.reads, 5u) << c.what << ": the fetch ends";
    }
    Cn cn{std::string(3000, 'x') + '\0'};
    // 3001 bytes need four reads of up to 986, so the second one fails in the middle of the fetch.
    cn.failAt = 2;
    cn.error = 4113;
    EXPECT_EQ(4113u, fetch(cn, 3001).code) << "a read error is returned";
}

TEST(VarsRemoteFetch, ChecksumTakesSignedBytesAndStopsAtTheNul) {
    Cn cn{std::string("A\xC8\nB\0zzzz", 9)};
    const Fetch f = fetch(cn, 9);
    ASSERT_EQ(0u, f.code);
    EXPECT_EQ(std::string("A\xC8\nB"), f.text);
    // 0xC8 counts as -56, so the sum is 85; unsigned bytes would give 341. The NUL ends both text
    // and sum, and the four z after it are left out.
    EXPECT_EQ(static_cast<u32>(65 - 56 + 10 + 66), f.sum);
    EXPECT_EQ(1, f.lines);
}

TEST(VarsRemoteFetch, InfoReply) {
    u8 r[24];
    for (u32 i = 0; i < 24; ++i) r[i] = static_cast<u8>(i + 1);
    u32 v[5] = {9, 9, 9, 9, 9};
    ASSERT_EQ(0u, defcnInfoFromReply(r, 20, v));
    EXPECT_EQ(0x04030201u, v[0]);
    // The reply is five 32-bit words, low byte first; its bytes 17 to 20, 0x11 to 0x14, make the
    // last one. With 19 bytes that word is incomplete and the whole reply is refused.
    EXPECT_EQ(0x14131211u, v[4]);
    EXPECT_EQ(kErrInvalidDataLength, defcnInfoFromReply(r, 19, v));
    for (u32 x : v) EXPECT_EQ(0u, x) << "a short reply counts as all five 0";
}

TEST(VarsRemoteFetch, OnlyPlainNamesAreWritten) {
    // Two dots inside a name are fine, but "." and ".." as whole names, both kinds of slash and a
    // drive colon are refused, since they could lead out of the folder.
    const std::pair<const char*, bool> cases[] = {
        {"defcn.def", true},        {"defcn_io.h", true},         {"defcn..x", true},
        {"..", false},              {".", false},                 {"", false},
        {"defcn\\..\\evil", false}, {"defcn/../../evil", false}, {"C:defcn.def", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(ok, defcnPlainName(name)) << name;
    EXPECT_FALSE(defcnPlainName(nullptr));
}

}  // namespace
