// Definition texts at the edges of the language: the size limit of the
// preprocessed text placed at the line where it is crossed (in the main file
// and in an included one), and the characters no name holds ('/', '='), each
// refused with 4106 at its line.
#include "Defcn.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Lines of declarations to (at least) the given size in bytes; every line
// "dword vNNNNNN;\n" is 15 bytes, its name's six letters counting in base 26
// (names hold no digits).
std::string declarations(size_t bytes) {
    std::string t;
    for (size_t i = 0; t.size() < bytes; ++i) {
        std::string name = "v";
        for (size_t k = 0, n = i; k < 6; ++k, n /= 26) name += static_cast<char>('a' + n % 26);
        t += "dword " + name + ";\n";
    }
    return t;
}

class DefcnEdges : public ::testing::Test {
protected:
    void SetUp() override { env_ = std::make_unique<nxtest::ScopedNxEnv>("defcnedge"); }
    void TearDown() override {
        FreeDefcnInfo();
        defcnClearReader();
        env_.reset();
    }
    std::string write(const std::string& name, const std::string& text) const {
        const std::string path = env_->root() + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::unique_ptr<nxtest::ScopedNxEnv> env_;
};

TEST_F(DefcnEdges, EachRefusalNamesItsFileAndLine) {
    // 13,334 lines of 15 bytes: 200,010 bytes, the limit (199,999 bytes of
    // text with its NUL) crossed on line 13,334.
    const std::string big = declarations(200000);
    const u32 bigLines = static_cast<u32>(big.size() / 15);
    // After a main file of 28 bytes (29 with the room for its NUL), the
    // included file has 199,970 bytes of room: byte 199,970 is on line 13,332.
    const std::string includer = "dword a;\n#include <inc.def>\n";
    const u32 incLine = static_cast<u32>(1 + (199999 - (includer.size() + 1)) / 15);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // the first is read
        u32 code;
        const char* file;
        u32 line;
    };
    const Case cases[] = {
        {"main file past the limit", {{"m.def", big}}, kErrTooManyDefinedResource, "m.def", bigLines},
        {"included file past the limit",
         {{"m.def", includer}, {"inc.def", big}}, kErrTooManyDefinedResource, "inc.def", incLine},
        {"a slash inside a name", {{"m.def", "dword x;\ndword a/b;\n"}}, kErrExpectedDefinitionSymbol, "m.def", 2},
        {"a slash after a name", {{"m.def", "dword x;\nword y;\ndword a/;\n"}}, kErrExpectedDefinitionSymbol,
         "m.def", 3},
        {"an equals sign after a name", {{"m.def", "dword a=;\n"}}, kErrExpectedDefinitionSymbol, "m.def", 1},
        {"an equals sign as a name", {{"m.def", "dword b;\ndword =;\n"}}, kErrExpectedDefinitionSymbol, "m.def", 2},
        {"a comment after a name still is one", {{"m.def", "dword a;// note\ndword b; // x\n"}}, 0, "", 0},
    };
    for (const Case& c : cases) {
        std::string main;
        for (const auto& [name, text] : c.files) {
            const std::string path = write(name, text);
            if (main.empty()) main = path;
        }
        EXPECT_EQ(c.code, defcnCompileFile(main.c_str(), true)) << c.what;
        if (c.code == 0) continue;
        char where[kDefcnPathBytes] = {};
        u32 at = 0;
        EXPECT_EQ(c.code, GetDefcnErrorFileAndLine(where, &at)) << c.what;
        EXPECT_EQ(env_->root() + "/" + c.file, where) << c.what;
        EXPECT_EQ(c.line, at) << c.what;
        FreeDefcnInfo();
        defcnClearReader();
    }
}

// One byte under the limit is read whole: 199,999 bytes alone.
TEST_F(DefcnEdges, ATextOneByteUnderTheLimitIsAccepted) {
    std::string t = declarations(199980);
    t.resize(t.size() - t.size() % 15);
    t += std::string(199999 - t.size() - 1, ' ') + "\n";
    ASSERT_EQ(t.size(), 199999u);
    EXPECT_EQ(0u, defcnCompileFile(write("m.def", t).c_str(), true));
}

}  // namespace
