// Where the library finds its server programs when it is installed: beside
// itself, else in the bin folder beside its lib folder (PREFIX/lib and
// PREFIX/bin), before NX_BIN, the working directory and PATH.
#include "InitCom.h"
#include "Procs.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

void makeProgram(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f) << path;
    std::fputs("#!/bin/sh\nexit 0\n", f);
    std::fclose(f);
    ASSERT_EQ(0, ::chmod(path.c_str(), 0755));
}

TEST(ServerLookup, InstalledBinBesideTheLibFolder) {
    nxtest::ScopedNxEnv env("slk");
    struct Case {
        const char* name;
        std::vector<std::string> programs;  // folders under the prefix holding ZoVarozu.exe
        std::string found;                  // the folder it is found in, empty: none
    };
    const std::vector<Case> cases = {
        {"installed", {"bin"}, "lib/../bin"},
        {"beside first", {"lib", "bin"}, "lib"},
        {"neither", {}, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = env.root() + "/p" + std::to_string(++n);
        for (const char* d : {"", "/lib", "/bin"}) ASSERT_EQ(0, ::mkdir((prefix + d).c_str(), 0755));
        for (const std::string& d : c.programs) makeProgram(prefix + "/" + d + "/ZoVarozu.exe");
        const std::string lib = prefix + "/lib";
        nxtest::EnvFor e{{{"PATH", "/usr/bin:/bin"}, {"NX_BIN", ""}}};
        setServerSearchLibraryFolder(&lib);
        const std::string got = findServerProgram(kChannelServerProgram);
        setServerSearchLibraryFolder(nullptr);
        EXPECT_EQ(c.found.empty() ? std::string() : prefix + "/" + c.found + "/ZoVarozu.exe", got);
    }
}

}  // namespace
