// plcsim, the PLC runtime stand-in, on definition files that were not written
// for it, each run a process of its own: it refreshes the variables the
// definitions allow and checks them against its reference copier (no
// mismatch), names each variable it skipped with the library's code, and
// says which checks the file gives nothing for.
#include "Procs.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct DefinitionCase {
    const char* file;                  // below the source tree
    std::vector<std::string> holds;    // lines of its output
};

TEST(PlcsimDefinitions, AnyDefinitionFile) {
    const DefinitionCase cases[] = {
        // Variables beyond the PLC image and one whole array too large for it are skipped.
        {"tests/data/defcn/main.def",
         {"variables to refresh 6, skipped 4\n", "skipped: space (2096570 elements): 4105 \"invalid resource offset\"\n",
          "no room for the PLC's retained variables in PLCRETAINAREA: the retain copy was not checked\n",
          "no checksummed dword: the checksum writer was not tried\n"}},
        // Types only: nothing to refresh, and it says so.
        {"tests/data/defcn/types.def",
         {"variables to refresh 0, skipped 0\n", "no variable to refresh: the refresh checks were not run\n"}},
        // Its own: a section's variables outside the image skipped, every check run.
        {"tests/data/plc/plc.def", {"variables to refresh 20, skipped 1\n", "skipped: nr (2 elements)"}},
    };
    int n = 0;
    for (const DefinitionCase& c : cases) {
        nxtest::ScopedNxEnv env("plcsimdef");
        const nxtest::ToolRun r = nxtest::runTool(nxtest::binDir() + "/plcsim",
                                                  {std::string(NX_SOURCE_DIR) + "/" + c.file, "--seed", "3"},
                                                  env.root() + "/run" + std::to_string(++n), 120000);
        ASSERT_FALSE(r.timedOut) << c.file;
        EXPECT_EQ(0, r.code) << c.file << "\n" << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("bound 67 of 67\n")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("mismatches 0\n")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("mismatch:")) << r.out;
        for (const std::string& h : c.holds) EXPECT_NE(std::string::npos, r.out.find(h)) << c.file << ": " << h << "\n" << r.out;
        EXPECT_TRUE(nxtest::shmFilesOf(env.ns()).empty());
    }
}

}  // namespace
