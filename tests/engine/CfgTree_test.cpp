// The machine tree from configuration files: levels from leading blanks and
// tabs, the depth rule, blank lines, complete names, files in UTF-16 with a
// byte-order mark, CR-only line ends, a missing file, a second load, COPY_FROM,
// "*" look-ups, subtree copies, a deep file, and the line numbers in errors.
#include "MCHTree.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using MachineTree::MCHTree;
using MachineTree::MCHTreeNode;
using ZemoGph::CfgError;

namespace {

// Pre-order "level name complete" of every node below the root.
std::vector<std::string> shape(const MCHTree& tree) {
    // An explicit stack replaces recursion. Children are pushed in reverse, so the first child is
    // popped first and the output follows file order. The root is left out by starting from its
    // children.
    std::vector<std::string> out;
    std::vector<const MCHTreeNode*> stack;
    for (auto it = tree.Root->Nodes.rbegin(); it != tree.Root->Nodes.rend(); ++it) stack.push_back(it->get());
    while (!stack.empty()) {
        const MCHTreeNode* n = stack.back();
        stack.pop_back();
        out.push_back(std::to_string(n->Level) + " " + n->Name + " " + n->CompleteName);
        for (auto it = n->Nodes.rbegin(); it != n->Nodes.rend(); ++it) stack.push_back(it->get());
    }
    return out;
}

using Shape = std::vector<std::string>;

TEST(CfgTree, ShapeTable) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        Shape expected;
    };
    // The level is half the number of leading blanks or tabs, but at most one more than the level
    // of the line before. In "five lines" C has six blanks, which would be 3, and becomes 2
    // because B is at 1. An empty or all-blank line is a level 0 node with an empty name, so a
    // line indented below it gets a complete name such as _B.
    const Case cases[] = {
        {"five lines", {"A", "  B", "      C", "  D", "E"}, {"0 A A", "1 B A_B", "2 C A_B_C", "1 D A_D", "0 E E"}},
        {"three blanks is level 1", {"A", "   B"}, {"0 A A", "1 B A_B"}},
        {"a tab is one character", {"A", "\tB"}, {"0 A A", "0 B B"}},
        {"two tabs are level 1", {"A", "\t\tB"}, {"0 A A", "1 B A_B"}},
        {"depth, not indentation", {"A", "      B", "      C"}, {"0 A A", "1 B A_B", "2 C A_B_C"}},
        {"blank line is a node", {"A", "", "  B", "   ", "  C"}, {"0 A A", "0  ", "1 B _B", "0  ", "1 C _C"}},
        {"names", {"BASE", "  X", "    T1"}, {"0 BASE BASE", "1 X BASE_X", "2 T1 BASE_X_T1"}},
        {"trailing blanks ignored", {"A   ", "  B\t "}, {"0 A A", "1 B A_B"}},
        {"first field only", {"A, K=1", "  B ,TOOL"}, {"0 A A", "1 B A_B"}},
        {"no-break space is white space", {"A", "\xC2\xA0\xC2\xA0" "B"}, {"0 A A", "1 B A_B"}},
    };
    for (const Case& c : cases) {
        // A fresh tree for each case, since loading adds to what a tree already holds.
        MCHTree tree(nullptr);
        tree.LoadFromLines(c.lines);
        EXPECT_EQ(shape(tree), c.expected) << c.name;
    }
}

TEST(CfgTree, RootAndLevels) {
    ZemoGph::ViewLock lock;
    MCHTree tree(&lock);
    EXPECT_EQ(tree.Root->Name, "ROOTNODE");
    EXPECT_EQ(tree.Root->CompleteName, "");
    // The root sits at -1 so that unindented lines are level 0. Its complete name is empty, so
    // ROOTNODE does not appear as a prefix in the names below it.
    EXPECT_EQ(tree.Root->Level, -1);
    EXPECT_EQ(tree.Root->Parent, nullptr);
    EXPECT_EQ(tree.Root->viewLock(), &lock);
    tree.LoadFromLines({"A", "  B"});
    EXPECT_EQ(tree.Root->Nodes[0]->Nodes[0]->Parent, tree.Root->Nodes[0].get());
    // The lock given to the tree is reachable from nodes created later by loading, not just from
    // the root.
    EXPECT_EQ(tree.Root->Nodes[0]->Nodes[0]->viewLock(), &lock);
    EXPECT_FALSE(tree.ClashMaterial->Material);
    EXPECT_EQ(tree.ClashMaterial->Transparency, 0);
}

class CfgTreeFiles : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(env_.root());
        const std::string path = env_.root() + "/" + name;
        // Binary mode keeps the line ends exactly as given, which the CR and CR LF tests depend
        // on. The unnamed stream is destroyed at the end of this statement, so the file is flushed
        // and closed before a test loads it.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    nxtest::ScopedNxEnv env_{"cfgtree"};
};

TEST_F(CfgTreeFiles, Utf16WithByteOrderMarkCrOnlyAndTabs) {
    MCHTree utf16(nullptr);
    utf16.LoadFromCfg(std::string(CFG_TEST_DATA) + "/utf16le.cfg");
    EXPECT_EQ(shape(utf16), (Shape{"0 M\xC3\xA4schine M\xC3\xA4schine", "1 X M\xC3\xA4schine_X"}));
    EXPECT_EQ(utf16.Root->Nodes[0]->Nodes[0]->Cfg.GetValue("PLC_R"), "MW10/PX");

    MCHTree cr(nullptr);
    // The two CRs in a row enclose an empty line, which becomes a nameless level 0 node. D has no
    // indentation and is therefore its sibling, not its child.
    cr.LoadFromCfg(write("cr.cfg", "A\r  B\r    C\r\rD"));
    EXPECT_EQ(shape(cr), (Shape{"0 A A", "1 B A_B", "2 C A_B_C", "0  ", "0 D D"}));

    MCHTree tabs(nullptr);
    // If the UTF-8 mark were kept, it would be part of the first name. Two tabs give level 1 and
    // four give level 2, by the same halving as for blanks.
    tabs.LoadFromCfg(write("tabs.cfg", "\xEF\xBB\xBFHEAD\r\n\t\tSPINDLE,TOOL\r\n\t\t\t\tT1\r\n"));
    EXPECT_EQ(shape(tabs), (Shape{"0 HEAD HEAD", "1 SPINDLE HEAD_SPINDLE", "2 T1 HEAD_SPINDLE_T1"}));

    MCHTree bad(nullptr);
    bad.LoadFromCfg(write("bad.cfg", "A\xFF\n"));
    EXPECT_EQ(bad.Root->Nodes[0]->Name, "A\xEF\xBF\xBD");
}

TEST_F(CfgTreeFiles, MissingFileLeavesTheTreeAndASecondLoadGoesOn) {
    MCHTree tree(nullptr);
    // A file that cannot be opened does not throw and adds no node; the same tree can be loaded
    // afterwards.
    tree.LoadFromCfg(env_.root() + "/none.cfg");
    EXPECT_TRUE(tree.Root->Nodes.empty());
    tree.LoadFromCfg(write("one.cfg", "A\n  B\n"));
    // The last level is remembered between loads. Four blanks ask for level 2, which is allowed
    // because B, the last node of the first file, is at level 1.
    tree.LoadFromCfg(write("two.cfg", "    C\nD\n"));  // C continues under B
    EXPECT_EQ(shape(tree), (Shape{"0 A A", "1 B A_B", "2 C A_B_C", "0 D D"}));
    // The Windows form of a relative path is read too.
    MCHTree win(nullptr);
    // The relative name below is resolved against the working directory, so this has to come
    // before the load.
    std::filesystem::current_path(env_.root());
    win.LoadFromCfg(".\\one.cfg");
    EXPECT_EQ(win.nodeCount(), 2u);
}

TEST_F(CfgTreeFiles, ErrorsNameTheLineOfTheFile) {
    MCHTree tree(nullptr);
    // The value of ROTZ ends in the letter O, not a zero. Loading only stores the text, so the bad
    // number comes to light when the value is read, not here.
    tree.LoadFromCfg(write("err.cfg", "BASE\n  X,OFSX=1\n  Y,ROTZ=9O\n"));
    MCHTreeNode* y = tree.GetNodeWithName("BASE_Y");
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->SourceLine(), 3);
    try {
        y->Cfg.TryGetDoubleValue("ROTZ");
        // Reached only if the read above does not throw; without it, a silently accepted value
        // would pass the test.
        ADD_FAILURE();
    } catch (const CfgError& e) {
        EXPECT_EQ(e.line(), 3);
        EXPECT_EQ(e.node(), "BASE_Y");
        EXPECT_EQ(e.key(), "ROTZ");
        EXPECT_EQ(e.text(), "9O");
    }
}

TEST(CfgTree, LookUpsAndStarPatterns) {
    MCHTree tree(nullptr);
    tree.LoadFromLines({"BASE", "  HEAD", "    SPINDLE", "      SPINDLE", "  SPINDLE", "OTHER_SPINDLE", ""});
    EXPECT_EQ(tree.GetNodeWithName("BASE_HEAD_SPINDLE")->CompleteName, "BASE_HEAD_SPINDLE");
    // GetNodeWithName compares complete names, so the short name HEAD finds nothing.
    EXPECT_EQ(tree.GetNodeWithName("HEAD"), nullptr);
    // An empty name finds nothing here, even though the blank line made a node with an empty
    // complete name. FindNodeWithName does return that node.
    EXPECT_EQ(tree.GetNodeWithName(""), nullptr);
    // "*" + suffix: the first node in file order whose complete name ends so.
    EXPECT_EQ(tree.FindNodeWithName("*_SPINDLE")->CompleteName, "BASE_HEAD_SPINDLE");
    EXPECT_EQ(tree.FindNodeWithName("*SPINDLE_SPINDLE")->CompleteName, "BASE_HEAD_SPINDLE_SPINDLE");
    // A "*" elsewhere: the complete name must end with the whole text.
    EXPECT_EQ(tree.FindNodeWithName("A*B"), nullptr);
    EXPECT_EQ(tree.FindNodeWithName("OTHER_SPINDLE")->Level, 0);
    EXPECT_EQ(tree.FindNodeWithName("")->Name, "");  // the blank line's node
    // From a node: only its descendants.
    MCHTreeNode* head = tree.GetNodeWithName("BASE_HEAD");
    // The search starts below HEAD, so the direct child comes before the deeper SPINDLE_SPINDLE.
    // BASE_SPINDLE is a sibling of HEAD and is out of reach, even by its full name.
    EXPECT_EQ(head->FindNodeWithName("*SPINDLE")->CompleteName, "BASE_HEAD_SPINDLE");
    EXPECT_EQ(head->FindNodeWithName("BASE_SPINDLE"), nullptr);
}

TEST(CfgTree, CopyFromTakesTheCylinderOfTheNamedNode) {
    MCHTree tree(nullptr);
    tree.LoadFromLines({"LIB", "  T1,TOOL,CYL=10/50", "  T2,TOOL", "HEAD", "  A,COPY_FROM=LIB_T1,OFSX=1",
                        "  B,COPY_FROM=*_T2", "  C,COPY_FROM=NOWHERE", "    D,COPY_FROM=*T1"});
    // Each COPY_FROM is looked up with the "*" rules, and a found CYL takes its place. If the node
    // is not found or has no CYL, the entry is left as it was and nothing is thrown.
    tree.ReplaceCopyFromCommand();
    // COPY_FROM is removed and CYL is added at the end, after OFSX. The TOOL field of LIB_T1 does
    // not come along.
    EXPECT_EQ(tree.GetNodeWithName("HEAD_A")->Cfg.GetAsString(), "A,OFSX=1,CYL=10/50");
    EXPECT_EQ(tree.GetNodeWithName("HEAD_B")->Cfg.GetAsString(), "B,COPY_FROM=*_T2");  // found, no CYL: stays
    EXPECT_EQ(tree.GetNodeWithName("HEAD_C")->Cfg.GetAsString(), "C,COPY_FROM=NOWHERE");
    EXPECT_EQ(tree.GetNodeWithName("HEAD_C_D")->Cfg.GetValue("CYL"), "10/50");
}

TEST(CfgTree, AddNodesToNodeCopiesTextsUnderTheTarget) {
    MCHTree tree(nullptr);
    tree.LoadFromLines({"LIB", "  DEV,A=1,,B", "    PART,C", "      SUB", "    PART2", "HOLDER"});
    MCHTreeNode* holder = tree.GetNodeWithName("HOLDER");
    // The target gets DEV itself as a new child, with its whole subtree, and levels and complete
    // names are worked out again for the new place. The source nodes stay where they are.
    tree.AddNodesToNode(holder, tree.GetNodeWithName("LIB_DEV"));
    EXPECT_EQ(shape(tree), (Shape{"0 LIB LIB", "1 DEV LIB_DEV", "2 PART LIB_DEV_PART", "3 SUB LIB_DEV_PART_SUB",
                                  "2 PART2 LIB_DEV_PART2", "0 HOLDER HOLDER", "1 DEV HOLDER_DEV",
                                  "2 PART HOLDER_DEV_PART", "3 SUB HOLDER_DEV_PART_SUB", "2 PART2 HOLDER_DEV_PART2"}));
    // The empty field between the two commas of the source line is absent from the text of the
    // copy.
    EXPECT_EQ(tree.GetNodeWithName("HOLDER_DEV")->Cfg.GetAsString(), "DEV,A=1,B");
    // A target inside the source copies the source as it was.
    MCHTreeNode* dev = tree.GetNodeWithName("LIB_DEV");
    // PART2 lies inside DEV, so a copy that walked the live tree would meet its own new nodes and
    // never finish.
    tree.AddNodesToNode(tree.GetNodeWithName("LIB_DEV_PART2"), dev);
    EXPECT_EQ(tree.GetNodeWithName("LIB_DEV_PART2_DEV_PART2")->Nodes.size(), 0u);
    // Six nodes from the lines, four from the first copy and four from the second. A source that
    // had grown during the copy would give more.
    EXPECT_EQ(tree.nodeCount(), 14u);
}

TEST(CfgTree, DeepFileNeedsNoDeepStack) {
    // Each line one level deeper than the last: a chain as deep as the file.
    std::vector<std::string> lines;
    const int depth = 4000;
    lines.reserve(depth);
    // Line i has 2 * i blanks and so lands at level i, exactly one below its predecessor. Each
    // node but the last has one child.
    for (int i = 0; i < depth; ++i) lines.push_back(std::string(static_cast<size_t>(2 * i), ' ') + "N");
    auto tree = std::make_unique<MCHTree>(nullptr);
    tree->LoadFromLines(lines);
    EXPECT_EQ(tree->nodeCount(), static_cast<size_t>(depth));
    // A failing look-up has to visit all the nodes, so it goes down the entire chain; a recursive
    // search would need a stack frame per level.
    EXPECT_EQ(tree->FindNodeWithName("nothing"), nullptr);
    // Dispose empties the tree but leaves the root usable. The destructor then runs on an already
    // emptied tree, while the second half of the test gives it the full chain.
    tree->Dispose();
    EXPECT_TRUE(tree->Root->Nodes.empty());
    tree.reset();
    // And destruction without Dispose.
    auto again = std::make_unique<MCHTree>(nullptr);
    again->LoadFromLines(lines);
    again.reset();
}

TEST(CfgTree, NodeKinds) {
    MCHTree tree(nullptr);
    // CYL or a PLC_ offset makes a node a runtime object, unless STOCK or TOOL is present: S has
    // CYL and T has PLC_SX, yet neither counts. HOLDER_ID and PLC_ID each mark an ID object.
    tree.LoadFromLines({"S,STOCK,CYL=1/2", "T,TOOL,PLC_SX=MW1", "R,CYL=1/2", "P,PLC_SZ=3", "I,HOLDER_ID=1", "Q,PLC_ID=MW2"});
    auto node = [&](const char* n) { return tree.GetNodeWithName(n); };
    EXPECT_TRUE(node("S")->IsStock());
    EXPECT_FALSE(node("S")->IsRuntimeObject());
    EXPECT_TRUE(node("T")->IsTool());
    EXPECT_FALSE(node("T")->IsRuntimeObject());
    EXPECT_TRUE(node("R")->IsRuntimeObject());
    EXPECT_TRUE(node("P")->IsRuntimeObject());
    EXPECT_TRUE(node("I")->IsIdObject());
    EXPECT_TRUE(node("Q")->IsIdObject());
    EXPECT_FALSE(node("R")->IsIdObject());
}

}  // namespace
