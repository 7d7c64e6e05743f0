// The installed tree as a user meets it: the build installed into a fresh
// prefix and the examples built against it alone, with find_package and with
// pkg-config (scripts/install-examples, the ctest fixture of these cases).
// The C example reads and writes a CN variable through the installed library
// against cnsim on free UDP ports, the library finding its channel server in
// the prefix; the engine example runs the installed demo machine headless.
//
// Never: let the examples see the build tree or find our programs on PATH
// (NX_BIN is removed, PATH holds the system's folders only).
#include "Procs.h"
#include "TestEnv.h"
#include "UdpHarness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kWork = NX_INSTALL_WORK;
const std::string kPrefix = kWork + "/prefix";

// The environment of a user's program: nothing of the build, none of our
// programs on PATH (the library finds its server programs in the prefix).
std::vector<std::string> userEnv(std::vector<std::string> extra = {}) {
    std::vector<std::string> e{"-u", "NX_BIN", "PATH=/usr/local/bin:/usr/bin:/bin"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
}

nxtest::ToolRun runExample(const std::string& program, const std::vector<std::string>& env,
                           const std::vector<std::string>& args, const std::string& base) {
    std::vector<std::string> a = env;
    a.push_back(program);
    a.insert(a.end(), args.begin(), args.end());
    return nxtest::runTool("/usr/bin/env", a, base, 60000);
}

TEST(InstalledTree, HoldsWhatAUserBuildsAndRunsWith) {
    for (const char* path : {
             "lib/libNxCom3x.so.1", "lib/libNxCom3x.so", "lib/libZemoGph.so.1", "lib/libZemoGph.so",
             "include/NxCom3x.h", "include/NxErrors.h", "include/ZemoGph/ZemoGph.h", "include/ZemoGph/MWEngine.h",
             "lib/cmake/NxCom3x/NxCom3xConfig.cmake", "lib/cmake/ZemoGph/ZemoGphConfig.cmake",
             "lib/pkgconfig/nxcom3x.pc", "lib/pkgconfig/zemogph.pc",
             "bin/ZoVarozu.exe", "bin/RAVAVAD.EXE", "bin/cnsim", "bin/nxreg", "bin/zgsim", "bin/nxdrvhost",
             "bin/NxCom.sys", "share/nxcom3x/demo/mill3/machine.cfg",
         })
        EXPECT_TRUE(Win::fileExists(kPrefix + "/" + path)) << path;
}

// The two builds of each example.
const std::vector<std::string> kBuilds = {"cmake", "pkg-config"};

TEST(CExampleInstalled, ReadsAndWritesACnVariableByName) {
    for (const std::string& build : kBuilds) {
        SCOPED_TRACE(build);
        nxtest::ScopedNxEnv env("inst");
        const std::string def = env.root() + "/defcn.def";
        {
            std::FILE* f = std::fopen(def.c_str(), "w");
            ASSERT_NE(nullptr, f);
            std::fputs("dword D[10];\nstring txt[16];\n", f);
            std::fclose(f);
        }
        {
            udpt::CnLink link(env);
            ASSERT_TRUE(link.start({"--defcn", def})) << link.cn->output();
            const std::string program = kWork + "/" + build + "/cn-variable/cn_variable";
            struct Case {
                std::vector<std::string> args;
                int code;
                std::string out, err;
            };
            const std::vector<Case> cases = {
                {{def, "NETWORK", "D3", "4242"}, 0, "D3 0 -> 4242\n", ""},
                {{def, "NETWORK", "D3", "0x10"}, 0, "D3 4242 -> 16\n", ""},
                {{def, "NETWORK", "nothere", "1"}, 1, "", "cn_variable: nothere: error 41"},
                {{def, "NETWORK", "txt", "1"}, 1, "", "cn_variable: txt: error 4111"},
                {{def, "NOWHERE", "D3", "1"}, 2, "", "usage: cn_variable"},
            };
            int n = 0;
            for (const Case& c : cases) {
                const nxtest::ToolRun r = runExample(program, userEnv(), c.args, env.root() + "/c" + std::to_string(++n));
                EXPECT_EQ(c.code, r.code) << c.args[2] << "\n" << r.out << r.err;
                if (!c.out.empty()) {
                    // The program's own line alone: the library's console lines are on stderr.
                    EXPECT_EQ(c.out, r.out) << "stdout holds the program's output only";
                }
                if (!c.err.empty()) {
                    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
                }
                // The channel server of the run closes the link before the next starts.
                link.waitServersGone();
            }
        }
        EXPECT_FALSE(udpt::killLeftServers(env.root())) << "a channel server outlived its client";
        EXPECT_TRUE(udpt::namespaceGone(env.ns())) << "namespace left behind";
    }
}

TEST(EngineExampleInstalled, RunsTheDemoMachineHeadless) {
    const std::string demo = kPrefix + "/share/nxcom3x/demo/mill3";
    for (const std::string& build : kBuilds) {
        for (const char* gl : {"none", "osmesa"}) {
            SCOPED_TRACE(build + " NX_GL=" + gl);
            nxtest::ScopedNxEnv env("inst");
            const std::string program = kWork + "/" + build + "/engine-cycles/engine_cycles";
            const nxtest::ToolRun r =
                runExample(program, userEnv({std::string("NX_GL=") + gl}), {demo, "5"}, env.root() + "/e");
            EXPECT_EQ(0, r.code) << r.out << r.err;
            EXPECT_EQ(0u, r.out.find("ZemoGph 1.")) << r.out;
            EXPECT_NE(std::string::npos, r.out.find("cycles: 5\naxis at byte 0: position 25.000\n")) << r.out;
        }
    }
    const nxtest::ToolRun bad = runExample(kWork + "/cmake/engine-cycles/engine_cycles", userEnv(), {kWork + "/none"},
                                           kWork + "/engine-bad");
    EXPECT_EQ(1, bad.code) << bad.out << bad.err;
    EXPECT_NE(std::string::npos, bad.err.find("engine_cycles: " + kWork + "/none")) << bad.err;
    EXPECT_NE(std::string::npos, bad.err.find("no such machine folder")) << bad.err;
}

}  // namespace
