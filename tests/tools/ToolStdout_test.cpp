// What the user's tools print on stdout: their results and nothing else. The
// library's console lines (start-up progress such as "SharedLen = ..." and
// "ReleaseDatalink") go to stderr, so that `v=$(nxreg -d F get NAME)` holds
// the value alone. Every tool runs as its own process: locally in a namespace
// of the case's own, and over UDP against cnsim (the remote-definition rig)
// for the tools that talk to a CN.
#include "Procs.h"
#include "VarsRemoteRig.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ToolCase {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    int code;
    std::string out;           // stdout exactly, or (linePattern) what every line matches
    bool linePattern;
    const char* err;           // stderr holds this
};

// Runs one case to its end and checks its two streams.
void check(const ToolCase& c, const std::string& base) {
    const nxtest::ToolRun r = nxtest::runTool(nxtest::binDir() + "/" + c.program, c.args, base, 120000);
    EXPECT_EQ(c.code, r.code) << c.what << "\n" << r.err;
    if (c.linePattern) {
        const std::regex line(c.out);
        std::istringstream in(r.out);
        std::string l;
        u32 lines = 0;
        while (std::getline(in, l)) {
            ++lines;
            EXPECT_TRUE(std::regex_match(l, line)) << c.what << ": [" << l << "] in\n" << r.out;
        }
        EXPECT_NE(0u, lines) << c.what;
        EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << c.what;
    } else {
        EXPECT_EQ(c.out, r.out) << c.what;
    }
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << c.what << ": stderr\n" << r.err;
}

class ToolStdout : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& text) const {
        const std::string path = env_.root() + "/" + name;
        vrt::writeText(path, text);
        return path;
    }
    nxtest::ScopedNxEnv env_{"toolout"};
};

TEST_F(ToolStdout, LocalToolsPrintResultsOnly) {
    const std::string defs = write("cycles.def", "dword cycles;\nRETAIN dword kept;\nstring name[8];\n");
    const std::string cut = write("cut.def", "dword a;\ndword b\n");
    const std::string nameValue = "[a-z_]+ [0-9]+";
    const ToolCase cases[] = {
        {"nxreg get", "nxreg", {"-d", defs, "get", "cycles"}, 0, "0\n", false, "ReleaseDatalink"},
        {"nxreg set, get and reg", "nxreg", {"-d", defs, "set", "cycles", "7", "get", "cycles", "set", "name", "x y",
                                             "get", "name", "reg", "kept"},
         0, "7\nx y\nboard 0 base-register 0 type 0x3100 area 0 index 0 max 0 size 4 offset 4 check 0xFFFFCEF8 valid 1\n",
         false, "SharedLen = "},
        {"nxreg on a definition cut at its end", "nxreg", {"-d", cut, "get", "a"}, 1, "", false,
         "init_board: error 4106 \"expected definition symbol\" file \"" },
        {"nxprobe init", "nxprobe", {"init", "--type", "0"}, 0, nameValue, true, "ReleaseDatalink"},
        {"nxprobe init with definitions", "nxprobe", {"init", "--type", "0", "--file", defs}, 0, nameValue, true,
         "InitSharedCheckPtr OK"},
        {"nxdefcn on a definition cut at its end", "nxdefcn", {cut}, 1,
         "error 4106 \"expected definition symbol\" file \"" + cut + "\" line 2\n", false, ""},
        {"nxdefcn dump", "nxdefcn", {defs}, 0, "[a-z ].*", true, ""},
    };
    int n = 0;
    for (const ToolCase& c : cases) check(c, env_.root() + "/local" + std::to_string(++n));
    // The definition error names the file and the line of the cut.
    const nxtest::ToolRun r = nxtest::runTool(nxtest::binDir() + "/nxreg", {"-d", cut, "get", "a"},
                                              env_.root() + "/cutplace", 60000);
    EXPECT_NE(std::string::npos, r.err.find("file \"" + cut + "\" line 2")) << r.err;
    EXPECT_TRUE(nxtest::shmFilesOf(env_.ns()).empty()) << "a tool left its namespace behind";
}

TEST(ToolStdoutRemote, ToolsOverTheLinkPrintResultsOnly) {
    vrt::Rig rig("toolnet");
    ASSERT_TRUE(rig.start());
    vrt::writeText(rig.localFile, vrt::kDefs);
    nxtest::EnvFor path(nxtest::binOnPath());
    const ToolCase cases[] = {
        {"nxreg over NETWORK", "nxreg", {"-d", rig.localFile, "--channel", "NETWORK", "set", "D1", "12345", "get", "D1",
                                         "set", "txt", "on the CN", "get", "txt", "get", "W2"},
         0, "12345\non the CN\n0\n", false, "ReleaseDatalink"},
        {"nxfile list", "nxfile", {"list", "C:\\DEFCN\\*"}, 0, "[-d] [0-9a-f]{8} +[0-9]+ [A-Za-z_.]+", true,
         "ReleaseDatalink"},
        {"nxflash info", "nxflash", {"info"}, 0, "[a-z_]+( [0-9a-z_]+)+", true, "ReleaseDatalink"},
        {"nxprobe echo", "nxprobe", {"echo", "--count", "20", "--type", "7"}, 0, "[a-z_]+ [0-9]+", true,
         "ReleaseDatalink"},
    };
    int n = 0;
    for (const ToolCase& c : cases) {
        check(c, rig.env.root() + "/remote" + std::to_string(++n));
        // The next tool starts the chain afresh: this one's server and area are gone first.
        rig.link->waitServersGone();
        EXPECT_TRUE(udpt::namespaceGone(rig.env.ns())) << c.what;
    }
}

}  // namespace
