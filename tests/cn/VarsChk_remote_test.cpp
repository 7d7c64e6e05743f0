// The remote save of the checksummed variables: with a channel type in use
// KRasSaveChecksumData asks the CN (service 38, no data either way) and
// returns the CN's answer. The CN stand-in's service dispatcher answers
// in-process behind a scripted link: it saves the CHKSUM ranges of its image
// with the same layout and rotation, and refuses an image that disagrees
// with its checksum.
#include "KrasFixture.h"

#include "Defcn.h"
#include "Shrdchk.h"
#include "cnsim_mem.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

class VarsChkRemote : public krast::KrasFixture {
protected:
    void SetUp() override {
        KrasFixture::SetUp();
        if (HasFatalFailure()) return;
        folder_ = env_->root() + "/cnchk";
        std::filesystem::create_directories(folder_);
        env_->writeIni("[COM]\nOPENCHTIMEOUT=300\nWAITRESETINIT=10\nCHKDATA=" + folder_ + "\n");
        gDefcn.printRangeCounts = false;
        ASSERT_EQ(0u, cnsim::memImageFromDefcn(std::string(NX_CHK_DATA) + "/chk.def", cnsim::kMemDefaultBase));
        shchk_ = offsetOf("SHCHK");
        k_ = offsetOf("k");
    }
    void TearDown() override {
        FreeDefcnInfo();
        KrasFixture::TearDown();
    }
    static u32 offsetOf(const char* name) {
        u16 t = 0, m = 0;
        long off = 0, siz = 0;
        u32 max = 0;
        int base = 0;
        EXPECT_EQ(0u, GetOffset(name, &t, &off, &siz, &max, &m, &base)) << name;
        return static_cast<u32>(off);
    }
    void poke32(u32 off, u32 v) {
        u8 b[4];
        putU32(b, v);
        ASSERT_TRUE(cnsim::memPoke(cnsim::kMemDefaultBase + off, b, 4));
    }
    std::string folder_;
    u32 shchk_ = 0, k_ = 0;
};

TEST_F(VarsChkRemote, TheCnSavesItsImageAndRefusesBadData) {
    // A consistent image: k0 = 0x01020304 and SHCHK the complement of the sum.
    poke32(k_, 0x01020304);
    poke32(shchk_, ~(1u + 2 + 3 + 4));
    ASSERT_EQ(0u, KRasSaveChecksumData());
    const auto reqs = sent(SAVE_CHSUM_VARS);
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(2u, reqs[0].size()) << "opcode and flags, no data";
    const std::string a = nxtest::slurp(folder_ + "/ChkData.bin");
    ASSERT_EQ(4u + 16 + 13 + 16 + 10, a.size());
    EXPECT_EQ(~(1u + 2 + 3 + 4), getU32(reinterpret_cast<const u8*>(a.data())));
    EXPECT_EQ(4, a[4]) << "k0's low byte first";
    ASSERT_EQ(0u, KRasSaveChecksumData());
    EXPECT_EQ(a, nxtest::slurp(folder_ + "/ChkDatb.bin")) << "the previous save is kept";

    // The CN's data disagree with their checksum: its code comes back, no file changes.
    poke32(k_, 0x01020305);
    EXPECT_EQ(kErrInvalidChecksumDefinition, KRasSaveChecksumData());
    EXPECT_EQ(a, nxtest::slurp(folder_ + "/ChkData.bin"));

    // A scripted error reply of the CN.
    std::string answer;
    ASSERT_TRUE(cnsim::krasCommand("krasfault error 38 4158", &answer)) << answer;
    EXPECT_EQ(kErrWriteFileError, KRasSaveChecksumData());
}

}  // namespace
