// Shared set-up of the PLC refresh tests: a namespace and root of the test's
// own, the library started locally with the PLC fixture definition (area 0
// and the PLC image mapped), helpers to resolve names and to install an I/O
// table, and the seams put back after each test.
#pragma once

#include "Gencode.h"
#include "Iorfsh.h"
#include "Iotab.h"
#include "Plc_rfsh.h"
#include "VarsFixture.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace plctest {

struct Var {
    long off = 0, siz = 0;
    u32 max = 0;
    u16 type = 0, memType = 0;
    int baseReg = -1;
};

class PlcTest : public varstest::VarsTest {
protected:
    void SetUp() override {
        VarsTest::SetUp();
        ASSERT_EQ(0u, start(varstest::fixture("plc.def")));
        ASSERT_NE(nullptr, gProc.prfsh_cram[0]);
        ASSERT_NE(nullptr, cram_image);
        plcRfshSetPause([] {});
        InputInRedirTab = 0;
        OutputInRedirTab = 0;
    }
    void TearDown() override {
        _PlcFreeRfshDeclaration(0);
        plcRfshSetPause(nullptr);
        plcRfshSetBufferAlloc(nullptr);
        plcRfshSetBatteryRam(nullptr);
        Gencode::clearForcedBackend();
        ioInstallTable(nullptr, 0);
        VarsTest::TearDown();
    }
    static Var var(const char* name) {
        Var v;
        EXPECT_EQ(0u, GetOffset(name, &v.type, &v.off, &v.siz, &v.max, &v.memType, &v.baseReg)) << name;
        return v;
    }
    static u8* area0() { return gProc.prfsh_cram[0]; }
    static u8* image() { return cram_image; }
    static u32 imageBytes() { return gProc.PRam->MaxImageOffSet; }
    static u32 areaBytes() { return gProc.PRam->MaxRamSharedOffSet; }
    // Installs an I/O table of the given words ("IW0", "QW1", ...), each a
    // simulated digital word of the direction of its name.
    static void ioTable(const std::vector<std::string>& words) {
        auto* t = static_cast<s_io_user_tab*>(std::calloc(words.size() + 1, sizeof(s_io_user_tab)));
        for (size_t i = 0; i < words.size(); ++i) {
            std::strncpy(t[i].user_name, words[i].c_str(), sizeof t[i].user_name - 1);
            t[i].type = words[i][0] == 'I' ? kIoDI : kIoDQ;
            t[i].node = 1;
            t[i].board = 0;
            t[i].offset = static_cast<u8>(i);
            t[i].HwPresent = 0;
        }
        ioInstallTable(t, static_cast<u16>(words.size()));
    }
};

}  // namespace plctest
