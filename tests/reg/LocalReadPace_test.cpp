// Local reads through the shared library under competing load (label
// com-pace): a user's program (local_read_user, linked to libNxCom3x.so by
// its public header only) writes a variable, reads it back by read_regdword
// and by a local channel request, shares it with nxreg as a process of its
// own both ways, and checks the edges of the variable and of the area by both
// roads (the last element, one past it: 4105, an area not mapped: 4148), two
// requests in flight and a request of the whole variable; run
// for a table of values while one busy thread per processor competes.
#include "BusyLoad.h"
#include "Procs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(LocalReadPace, ReadsThroughTheSharedLibraryGiveTheValueWrittenUnderLoad) {
    nxload::BusyLoad load;
    ASSERT_TRUE(load.running());
    for (const char* value : {"0", "1", "0x12345678", "0xFFFFFFFE"}) {
        nxtest::ScopedNxEnv env("lrp");
        const std::string def = env.root() + "/defcn.def";
        std::FILE* f = std::fopen(def.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("dword D[16];\n", f);
        std::fclose(f);
        const nxtest::ToolRun r = nxtest::runTool(nxtest::binDir() + "/local_read_user",
                                                  {def, nxtest::binDir() + "/nxreg", value},
                                                  env.root() + "/user", 120000);
        EXPECT_EQ(0, r.code) << "value " << value << "\n" << r.out << r.err;
        EXPECT_EQ(std::string::npos, r.out.find("FAIL")) << r.out;
        for (const char* line : {"ok local channel request D5", "ok local channel request of the last element",
                                 "ok local channel request one past the last element",
                                 "ok local channel request of an area not mapped",
                                 "ok second of two requests in flight",
                                 "ok local channel request of the whole variable"})
            EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;
    }
}

}  // namespace
