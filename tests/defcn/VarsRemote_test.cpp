// Definitions from the CN, end to end: nxreg as separate processes starting
// the library over UDP (init_board with NETWORK installs the CN's text),
// against cnsim holding the same, a different or a hostile text; the
// definition files fetched from the CN's folder as COM/RELOAD_DEFCN allows.
#include "VarsRemoteRig.h"

namespace {

using vrt::Rig;

TEST(VarsRemote, SameTextInstallsAndVariablesLiveOnTheCn) {
    Rig rig("vremsame");
    ASSERT_TRUE(rig.start());
    vrt::writeText(rig.localFile, vrt::kDefs);
    auto w = rig.nxreg({"set", "D1999", "305419896", "set", "txt", "on the CN", "set", "R1", "2.5"});
    ASSERT_EQ(0, w.code) << w.out;
    auto r = rig.nxreg({"get", "D1999", "get", "txt", "get", "R1", "get", "D0"});
    ASSERT_EQ(0, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("305419896\non the CN\n2.5\n0\n")) << r.out;
    EXPECT_NE(std::string::npos, rig.cn("stats").find("requests")) << "cnsim still answers";
}

// The reload matrix: the local file missing, equal or different, with
// COM/RELOAD_DEFCN empty, "1" or "2".
TEST(VarsRemote, ReloadMatrix) {
    Rig rig("vremreload");
    ASSERT_TRUE(rig.start());
    struct Case {
        const char* local;  // null: missing
        const char* reload;
        u32 want;
        bool fetched;
    } cases[] = {
        {nullptr, "", kErrDefcnFileNotPresent, false},
        {nullptr, "1", 0, true},
        {nullptr, "2", 0, true},
        {vrt::kOtherDefs, "", kErrDifferentDefcnSelected, false},
        {vrt::kOtherDefs, "1", kErrDifferentDefcnSelected, false},
        {vrt::kOtherDefs, "2", 0, true},
        {vrt::kDefs, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.local ? (c.local == vrt::kDefs ? "same" : "different") : "missing") +
                     " RELOAD_DEFCN=" + c.reload);
        vrt::fs::remove_all(rig.localFolder);
        vrt::fs::create_directories(rig.localFolder);
        if (c.local) vrt::writeText(rig.localFile, c.local);
        rig.setIni(std::string("RELOAD_DEFCN=") + c.reload + "\n");
        auto r = rig.nxreg({"get", "D0"});
        EXPECT_EQ(c.want, r.initError()) << r.out;
        EXPECT_EQ(c.want == 0 ? 0 : 1, r.code) << r.out;
        EXPECT_EQ(c.fetched, vrt::fs::exists(rig.localFolder + "/defcn_more.txt"));
        EXPECT_FALSE(vrt::fs::exists(rig.localFolder + "/notes.txt")) << "only defcn*.* files are fetched";
        if (c.fetched) {
            EXPECT_EQ(vrt::kDefs, nxtest::slurp(rig.localFile));
        }
    }
}

// A CN whose text is not the reference, or whose text cannot be read soundly.
TEST(VarsRemote, DifferentAndHostileTexts) {
    Rig rig("vremhostile");
    ASSERT_TRUE(rig.start());
    vrt::writeText(rig.localFile, vrt::kDefs);
    vrt::writeText(rig.env.root() + "/cn/other.def", vrt::kOtherDefs);  // in the CN's root
    struct Case {
        std::string command;
        u32 want;
    } cases[] = {
        {"defcn text other.def", kErrDifferentDefcnSelected},
        {"defcn length 0", kErrRemoteDefcnFileNotPresent},
        {"defcn length 200001", kErrTooManyDefinedResource},
        {"defcn length 4294967295", kErrTooManyDefinedResource},
        {"defcn noterm", kErrRemoteDefcnFileNotPresent},
        {"defcn length 40", kErrRemoteDefcnFileNotPresent},  // no NUL within the length
        {"defcn length 5000", kErrInvalidResourceOffset},      // reads past the CN's text
        {"memfault short 40", kErrInvalidDataLength},
        {"memfault short 0", kErrInvalidDataLength},
        {"memfault oversize 64", kErrInvalidDataLength},
        {"memfault error 4113", kErrInvalidSharedWrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ("ok", rig.cn("defcn reset"));
        ASSERT_EQ("ok", rig.cn("memfault clear"));
        ASSERT_EQ("ok", rig.cn(c.command));
        auto r = rig.nxreg({"get", "D0"});
        EXPECT_EQ(c.want, r.initError()) << r.out;
        EXPECT_EQ(1, r.code) << r.out;
    }
    ASSERT_EQ("ok", rig.cn("defcn reset"));
    ASSERT_EQ("ok", rig.cn("memfault clear"));
    auto r = rig.nxreg({"get", "D0"});
    EXPECT_EQ(0, r.code) << "the CN's own text installs again: " << r.out;
}

// With RELOAD_DEFCN "2" and a CN that now holds another text, the files are
// fetched (the CN's folder still holds the first one) and still differ.
TEST(VarsRemote, FetchThatStillDiffers) {
    Rig rig("vremstill");
    ASSERT_TRUE(rig.start("RELOAD_DEFCN=2\n"));
    vrt::writeText(rig.localFile, vrt::kDefs);
    vrt::writeText(rig.env.root() + "/cn/other.def", vrt::kOtherDefs);  // in the CN's root
    ASSERT_EQ("ok", rig.cn("defcn text other.def"));
    auto r = rig.nxreg({"get", "D0"});
    EXPECT_EQ(kErrDifferentDefcnSelected, r.initError()) << r.out;
    ASSERT_EQ("ok", rig.cn("defcn path C:\\NOWHERE"));
    vrt::fs::remove(rig.localFile);
    r = rig.nxreg({"get", "D0"});
    EXPECT_EQ(kErrDefcnFileNotPresent, r.initError()) << "nothing to fetch: " << r.out;
}

}  // namespace
