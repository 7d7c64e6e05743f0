// The remote checksum save end to end: this test process is a program of the
// control over UDP (init_board starts the channel server program), cnsim is
// the CN in a process, namespace and root of its own, with its area-0 image
// laid out by the checksum definitions and its own checksum folder.
#include "Shrdchk.h"
#include "UdpHarness.h"

#include <gtest/gtest.h>

namespace {

class VarsChkE2E : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("chke2e");
        link_ = std::make_unique<udpt::CnLink>(*env_);
        cnFolder_ = link_->cnRoot + "/chk";
        ::mkdir(cnFolder_.c_str(), 0700);
        std::ofstream(link_->cnRoot + "/none.ini") << "[COM]\nCHKDATA=" << cnFolder_ << "\n";
        ASSERT_TRUE(link_->start({"--defcn", std::string(NX_CHK_DATA) + "/chk.def"}, "OPENCHTIMEOUT=3000\n"));
        const char* path = std::getenv("PATH");
        path_ = std::make_unique<udpt::EnvFor>(
            std::map<std::string, std::string>{{"PATH", nxtest::binDir() + ":" + (path ? path : "")}});
        ASSERT_TRUE(NxProcessAttach());
        attached_ = true;
        ASSERT_EQ(0u, init_board(nullptr, 7));
    }
    void TearDown() override {
        if (attached_) {
            exit_board();
            NxProcessDetach();
        }
        link_->waitServersGone();
        EXPECT_FALSE(udpt::killLeftServers(env_->root())) << "a server program was left running";
        link_.reset();
        EXPECT_TRUE(udpt::namespaceGone(env_->ns()));
        EXPECT_TRUE(udpt::namespaceGone(env_->ns() + "cn"));
        path_.reset();
        env_.reset();
    }
    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    std::unique_ptr<udpt::CnLink> link_;
    std::unique_ptr<udpt::EnvFor> path_;
    std::string cnFolder_;
    bool attached_ = false;
};

TEST_F(VarsChkE2E, TheCnSavesOnlyConsistentData) {
    // SHCHK lies at the image's base: zeroed data want the reset value there.
    EXPECT_EQ(kErrInvalidChecksumDefinition, KRasSaveChecksumData());
    EXPECT_FALSE(Win::fileExists(cnFolder_ + "/ChkData.bin"));
    u8 reset[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(0u, KRasWriteMemory(0x00200000, reset, 4));
    ASSERT_EQ(0u, KRasSaveChecksumData());
    ASSERT_EQ(0u, KRasSaveChecksumData());
    const std::string a = udpt::readFile(cnFolder_ + "/ChkData.bin");
    ASSERT_EQ(4u + 16 + 13 + 16 + 10, a.size());
    EXPECT_EQ(0xFFFFFFFFu, getU32(reinterpret_cast<const u8*>(a.data())));
    EXPECT_EQ(a, udpt::readFile(cnFolder_ + "/ChkDatb.bin"));
    EXPECT_NE(std::string::npos, udpt::readFile(link_->cnRoot + "/transcript.kras").find("SAVE_CHSUM_VARS"));
}

}  // namespace
