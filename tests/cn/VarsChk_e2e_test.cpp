// The remote checksum save end to end: this test process is a program of the
// control over UDP (init_board starts the channel server program), cnsim is
// the CN in a process, namespace and root of its own, with its area-0 image
// laid out by the checksum definitions and its own checksum folder.
#include "Shrdchk.h"
#include "UdpLinkTest.h"

#include <gtest/gtest.h>

namespace {

class VarsChkE2E : public nxtest::UdpLinkTest {
protected:
    void SetUp() override {
        newLink("chke2e");
        cnFolder_ = link_->cnRoot + "/chk";
        ::mkdir(cnFolder_.c_str(), 0700);
        std::ofstream(link_->cnRoot + "/none.ini") << "[COM]\nCHKDATA=" << cnFolder_ << "\n";
        ASSERT_NO_FATAL_FAILURE(startCn({"--defcn", std::string(NX_CHK_DATA) + "/chk.def"}, "OPENCHTIMEOUT=3000\n"));
        ASSERT_EQ(0u, init_board(nullptr, 7));
    }

    std::string cnFolder_;
};

TEST_F(VarsChkE2E, TheCnSavesOnlyConsistentData) {
    // SHCHK lies at the image's base: zeroed data want the reset value there,
    // which the CN stores at its start; a raw memory write spoils it.
    u8 zero[4] = {};
    ASSERT_EQ(0u, KRasWriteMemory(0x00200000, zero, 4));
    EXPECT_EQ(kErrInvalidChecksumDefinition, KRasSaveChecksumData());
    EXPECT_FALSE(Win::fileExists(cnFolder_ + "/ChkData.bin"));
    u8 reset[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(0u, KRasWriteMemory(0x00200000, reset, 4));
    ASSERT_EQ(0u, KRasSaveChecksumData());
    ASSERT_EQ(0u, KRasSaveChecksumData());
    const std::string a = nxtest::slurp(cnFolder_ + "/ChkData.bin");
    ASSERT_EQ(4u + 16 + 13 + 16 + 10, a.size());
    EXPECT_EQ(0xFFFFFFFFu, getU32(reinterpret_cast<const u8*>(a.data())));
    EXPECT_EQ(a, nxtest::slurp(cnFolder_ + "/ChkDatb.bin"));
    EXPECT_NE(std::string::npos, transcript().find("SAVE_CHSUM_VARS"));
}

}  // namespace
