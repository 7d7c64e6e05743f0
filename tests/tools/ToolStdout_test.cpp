// What the user's tools print on stdout: their results and nothing else. The
// library's console lines (start-up progress such as "SharedLen = ..." and
// "ReleaseDatalink") go to stderr, so that `v=$(nxreg -d F get NAME)` holds
// the value alone. Every tool runs as its own process: locally in a namespace
// of the case's own, and over UDP against cnsim (the remote-definition rig)
// for the tools that talk to a CN.
#include "Procs.h"
#include "VarsRemoteRig.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The words of a line, split at runs of blanks.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}
bool madeOf(std::string_view s, std::string_view chars) {
    return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz_";
constexpr std::string_view kDigits = "0123456789";

// The shapes of result lines: "name 12"; "name word word..." (lower case,
// digits, 0x); a directory entry "- 00000020 123 NAME"; a line of the
// definition dump (it starts in lower case or with a blank).
bool nameValue(const std::string& l) {
    const auto w = words(l);
    return w.size() == 2 && l == w[0] + " " + w[1] && madeOf(w[0], kLower) && madeOf(w[1], kDigits);
}
bool nameWords(const std::string& l) {
    const auto w = words(l);
    if (w.size() < 2 || !madeOf(w[0], kLower)) return false;
    for (size_t i = 1; i < w.size(); ++i)
        if (!madeOf(w[i], "0123456789abcdefghijklmnopqrstuvwxyz_")) return false;
    return true;
}
bool dirEntry(const std::string& l) {
    const auto w = words(l);
    return w.size() == 4 && (w[0] == "-" || w[0] == "d") && w[1].size() == 8 && madeOf(w[1], "0123456789abcdef") &&
           madeOf(w[2], kDigits);
}
bool dumpLine(const std::string& l) { return !l.empty() && (madeOf(l.substr(0, 1), kLower) || l[0] == ' '); }

struct ToolCase {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    int code;
    std::string out;                      // stdout exactly, unless every line is checked
    bool (*line)(const std::string&);     // what every line of stdout is, or null
    const char* err;                      // stderr holds this
};

// Runs one case to its end and checks its two streams.
void check(const ToolCase& c, const std::string& base) {
    const nxtest::ToolRun r = nxtest::runTool(nxtest::binDir() + "/" + c.program, c.args, base, 120000);
    EXPECT_EQ(c.code, r.code) << c.what << "\n" << r.err;
    if (c.line) {
        std::istringstream in(r.out);
        std::string l;
        u32 lines = 0;
        while (std::getline(in, l)) {
            ++lines;
            EXPECT_TRUE(c.line(l)) << c.what << ": [" << l << "] in\n" << r.out;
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
    // A definition error on stderr: its code, text, file, line and what was found there.
    const std::string cutError =
        "nxdefcn: compile: error 4106 \"expected definition symbol\" file \"" + cut + "\" line 2 at the end of the text\n";
    const ToolCase cases[] = {
        {"nxreg get", "nxreg", {"-d", defs, "get", "cycles"}, 0, "0\n", nullptr, "ReleaseDatalink"},
        {"nxreg set, get and reg", "nxreg", {"-d", defs, "set", "cycles", "7", "get", "cycles", "set", "name", "x y",
                                             "get", "name", "reg", "kept"},
         0, "7\nx y\nboard 0 base-register 0 type 0x3100 area 0 index 0 max 0 size 4 offset 4 check 0xFFFFCEF8 valid 1\n",
         nullptr, "SharedLen = "},
        {"nxreg on a definition cut at its end", "nxreg", {"-d", cut, "get", "a"}, 1, "", nullptr,
         "init_board: error 4106 \"expected definition symbol\" file \"" },
        {"nxprobe init", "nxprobe", {"init", "--type", "0"}, 0, "", nameValue, "ReleaseDatalink"},
        {"nxprobe init with definitions", "nxprobe", {"init", "--type", "0", "--file", defs}, 0, "", nameValue,
         "InitSharedCheckPtr OK"},
        {"nxdefcn on a definition cut at its end", "nxdefcn", {cut}, 1, "", nullptr,
         cutError.c_str()},
        {"nxdefcn dump", "nxdefcn", {defs}, 0, "", dumpLine, ""},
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
         0, "12345\non the CN\n0\n", nullptr, "ReleaseDatalink"},
        {"nxfile list", "nxfile", {"list", "C:\\DEFCN\\*"}, 0, "", dirEntry,
         "ReleaseDatalink"},
        {"nxflash info", "nxflash", {"info"}, 0, "", nameWords, "ReleaseDatalink"},
        {"nxprobe echo", "nxprobe", {"echo", "--count", "20", "--type", "7"}, 0, "", nameValue,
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
