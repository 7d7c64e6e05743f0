// Definition self-checks: the console texts of the three walks and the lines
// the console makes of them, the page limit of the retained copy without a
// battery RAM, the elements at an address by size, and the checksum patterns
// with the running checksum.
#include "VarsFixture.h"
#include "Win32.h"

#include <algorithm>

using varstest::VarsTest;

namespace {

const std::string kPad(25, ' ');

std::string gTexts;
void tapText(const char* text) { gTexts += text; }

class VarsCheck : public VarsTest {
protected:
    // The console texts of one run as the library wrote them; lines_ gets
    // the lines the console wrote of them (on stderr).
    template <class Run>
    std::string capture(Run&& run) {
        gTexts.clear();
        Win::setConsoleTap(tapText);
        testing::internal::CaptureStderr();
        result_ = run();
        lines_ = testing::internal::GetCapturedStderr();
        Win::setConsoleTap(nullptr);
        return gTexts;
    }
    int result_ = 0;
    std::string lines_;
};

TEST_F(VarsCheck, VerifyAddrLines) {
    ASSERT_EQ(0u, start(writeDef("a.def",
                                 "typedef struct { byte x; word y[2]; } S;\ndword a;\nS s[2];\n")));
    const std::string out = capture([] { return VerifyAddr(-1, ".", 0, ""); });
    EXPECT_EQ(0, result_);
    std::string want;
    for (const char* p : {"a0", "s0.x0", "s0.y0", "s0.y1", "s1.x0", "s1.y0", "s1.y1"}) want += "\r " + std::string(p) + kPad;
    EXPECT_EQ(want, out);
    EXPECT_EQ("", lines_) << "each progress line replaced the one before; the last goes with the walk";
}

TEST_F(VarsCheck, VerifyAddrStopsAtThePageLimit) {
    // Without a battery RAM the in-page position is the offset itself: the
    // first element that ends beyond 32,768 bytes fails.
    ASSERT_EQ(0u, start(writeDef("p.def", "double big[4095];\ndword x;\ndword y;\ndword z;\nbyte after;\n")));
    const std::string out = capture([] { return VerifyAddr(-1, ".", 0, ""); });
    EXPECT_EQ(-1, result_);
    const std::string tail = "\r z0" + kPad + "\n** Paged Address ERROR: z, 4, 0x8000 **";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(tail, out.substr(out.size() - tail.size()));
    EXPECT_NE(std::string::npos, out.find("\r y0" + kPad + "\r z0"));
    EXPECT_EQ(std::string::npos, out.find("after"));
    EXPECT_EQ(" z0" + kPad + "\n** Paged Address ERROR: z, 4, 0x8000 **\n", lines_)
        << "the failing element's line stays, then the error";
}

TEST_F(VarsCheck, VerifyPossibleAddrBySize) {
    ASSERT_EQ(0u, start(writeDef("u.def",
                                 "typedef union { dword d; word w; byte b; } U;\nU u;\ndword e;\n")));
    struct Case {
        u32 address;
        long size;
        std::vector<std::string> visible;
    } cases[] = {
        {0, 4, {"\r 4 u0.d0" + kPad + "\n"}},
        {0, -1, {"\r 4 u0.d0" + kPad + "\n", "\r 2 u0.w0" + kPad + "\n", "\r 1 u0.b0" + kPad + "\n"}},
        {4, -1, {"\r 4 e0" + kPad + "\n"}},
        {4, 2, {}},
        {2, -1, {}},
    };
    for (const Case& c : cases) {
        const std::string out = capture([&] { return VerifyPossibleAddr(-1, ".", 0, "", c.address, c.size); });
        EXPECT_EQ(0, result_);
        size_t newlines = 0;
        for (char ch : out) newlines += ch == '\n';
        EXPECT_EQ(c.visible.size(), newlines) << c.address << " " << c.size;
        for (const auto& line : c.visible) EXPECT_NE(std::string::npos, out.find(line)) << c.address << " " << c.size;
        // The lines written: the elements at the address, nothing else.
        std::string lines;
        for (const auto& line : c.visible) lines += line.substr(1);
        EXPECT_EQ(lines, lines_) << c.address << " " << c.size;
    }
}

TEST_F(VarsCheck, VerifyCheckSumAddrWritesPatterns) {
    ASSERT_EQ(0u, start(writeDef("c.def", "CHKSUM dword c[2];\nbyte plain;\nCHKSUM double r;\nCHKSUM word w;\n"
                                          "CHKSUM string txt[2];\n")));
    u8* area = gProc.prfsh_cram[0];
    ASSERT_NE(nullptr, area);
    const std::string out = capture([] { return VerifyCheckSumAddr(-1, ".", 0, ""); });
    EXPECT_EQ(0, result_) << out;
    std::string want;
    for (const char* p : {"4 - c0", "4 - c1"}) want += "\r " + std::string(p) + kPad + " OK\n";
    want += "\r 1 - plain0" + kPad;
    want += "\r 8 - r0" + kPad + " OK\n";
    want += "\r 2 - w0" + kPad + " OK\n";
    want += "\r 1 - txt0" + kPad + " OK\n";
    want += "\r 1 - txt1" + kPad + " OK\n";
    want += "\r 1 - txt2" + kPad + " OK\n";  // a string of 2 holds its NUL too
    EXPECT_EQ(want, out);
    // The lines: every checksummed element with its OK; the plain one was overwritten.
    std::string lines = want;
    lines.erase(lines.find("\r 1 - plain0"), 2 + std::string("1 - plain0").size() + kPad.size());
    lines.erase(std::remove(lines.begin(), lines.end(), '\r'), lines.end());
    EXPECT_EQ(lines, lines_);
    const u8 dword[4] = {0x77, 0x66, 0x55, 0x44};
    EXPECT_EQ(0, std::memcmp(area + 0, dword, 4));
    EXPECT_EQ(0, std::memcmp(area + 4, dword, 4));
    EXPECT_EQ(0, area[8]);  // not checksummed: untouched
    const u8 dbl[8] = {0xEC, 0x51, 0xB8, 0x1E, 0x85, 0xEB, 0x21, 0x40};
    EXPECT_EQ(0, std::memcmp(area + 16, dbl, 8));
    EXPECT_EQ(0x33, area[24]);
    EXPECT_EQ(0x22, area[25]);
    EXPECT_EQ(0x11, area[26]);
    // Once the patterns are there the expected sum starts from 0 again and
    // the first write no longer matches.
    const std::string again = capture([] { return VerifyCheckSumAddr(-1, ".", 0, ""); });
    EXPECT_EQ(-1, result_);
    char line[80];
    std::snprintf(line, sizeof line, "\n** CheckSum ERROR: E0x%8.8X, C0x%8.8X **", CalcCheck(), 0u);
    EXPECT_NE(std::string::npos, again.find(line)) << again;
}

TEST_F(VarsCheck, NoChecksummedElementsWritesNothing) {
    ASSERT_EQ(0u, start(writeDef("n.def", "dword a[3];\nRETAIN word b;\n")));
    const std::string out = capture([] { return VerifyCheckSumAddr(-1, ".", 0, ""); });
    EXPECT_EQ(0, result_);
    EXPECT_EQ(std::string::npos, out.find("OK"));
    for (u32 i = 0; i < 14; ++i) EXPECT_EQ(0, gProc.prfsh_cram[0][i]);
}

TEST_F(VarsCheck, WalkWithoutDefinitionFails) {
    attach();
    EXPECT_EQ(-1, VerifyAddr(-1, ".", 0, ""));
    EXPECT_EQ(-1, VerifyPossibleAddr(-1, ".", 0, "", 0, -1));
    EXPECT_EQ(-1, VerifyCheckSumAddr(-1, ".", 0, ""));
}

}  // namespace
