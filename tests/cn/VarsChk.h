// Shared set-up of the checksum tests: a namespace and root of the test's
// own, COM/CHKDATA pointing at a folder in it, the library started locally
// with a definition of tests/data/chk, and helpers over the checksum files.
#pragma once

#include "Shrdchk.h"
#include "VarsFixture.h"

#include <filesystem>

namespace chktest {

using nxtest::slurp;

inline std::string chkDef(const char* name) { return std::string(NX_CHK_DATA) + "/" + name; }

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The expected file image of the CHKSUM ranges as area 0 holds them now.
inline std::string imageOfArea() {
    std::string data;
    for (const ChkRange& r : chkRanges())
        data.append(reinterpret_cast<const char*>(gProc.prfsh_cram[0] + r.first), r.last - r.first);
    u32 sum = chkfile::byteSum(reinterpret_cast<const u8*>(data.data()), data.size());
    u8 h[4];
    putU32(h, ~sum);
    return std::string(reinterpret_cast<char*>(h), 4) + data;
}

class ChkTest : public varstest::VarsTest {
protected:
    void SetUp() override {
        VarsTest::SetUp();
        folder_ = env_->root() + "/chk";
        std::filesystem::create_directories(folder_);
        env_->writeIni("[COM]\nCHKDATA=" + folder_ + "\n" + extraIni_);
    }
    void TearDown() override {
        chkSetVerifyHook(nullptr, nullptr);
        VarsTest::TearDown();
    }
    std::string fileA() const { return folder_ + "/ChkData.bin"; }
    std::string fileB() const { return folder_ + "/ChkDatb.bin"; }
    bool exists(const std::string& p) const { return std::filesystem::exists(p); }
    u32 dword(const char* name, u16 index = 0) {
        s_reg r = reg(name);
        u32 v = 0;
        EXPECT_EQ(0u, read_regdword(&r, index, &v)) << name;
        return v;
    }
    void setDword(const char* name, u16 index, u32 v) {
        s_reg r = reg(name);
        ASSERT_EQ(0u, write_regdword(&r, index, v)) << name;
    }
    // The stored checksum agrees with a full recomputation.
    void expectConsistent(const std::string& what) {
        EXPECT_EQ(~CalcCheck(), ReadRetainCheckSum()) << what;
        EXPECT_EQ(0u, VerifyCheck()) << what;
    }

    std::string folder_;
    std::string extraIni_;
};

}  // namespace chktest
