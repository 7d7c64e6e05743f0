// zgcfg - prints the tree of a machine configuration file as the engine
// reads it, for users writing machine files: one line per node with its
// level, its name (indented by level) and its complete name; with --fields
// also each node's fields. The file is checked as zgsim checks it before it
// builds a machine (MachineCheck): every issue is reported on stderr with its
// file, line, node and key. The folder of FILE is read as zgsim reads a
// machine folder: colors.cfg, the models/ files of the nodes and tools.db.
//
// Usage: zgcfg FILE [--fields]
// Exit: 0 no errors (warnings may have been printed); 1 errors, the ones zgsim
// refuses the machine for (each is reported on stderr), or a missing or
// unreadable file; 2 usage.
// Never: stop at the first issue (all are reported), change the file.
#include "NxCli.h"
#include "ZemoGphVersion.h"
#include "CfgText.h"
#include "MCHTree.h"
#include "MachineCheck.h"
#include "Win32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using MachineTree::MCHTree;
using MachineTree::MCHTreeNode;
using ZemoGph::CfgError;

namespace {

void printNode(const MCHTreeNode& node, bool fields) {
    const std::string indent(static_cast<size_t>(node.Level) * 2, ' ');
    const std::string name = node.Name.empty() ? "(blank)" : node.Name;
    std::printf("%3d  %s%-*s  %s\n", node.Level, indent.c_str(), static_cast<int>(std::max<size_t>(1, 24 > indent.size() ? 24 - indent.size() : 1)),
                name.c_str(), node.CompleteName.c_str());
    if (!fields) return;
    for (size_t i = 0; i < node.Cfg.Commands.size(); ++i) {
        const std::string& key = node.Cfg.Commands[i];
        const std::string& value = node.Cfg.Values[i];
        std::printf("     %s  . %s%s%s\n", indent.c_str(), key.empty() ? "(empty key)" : key.c_str(),
                    value.empty() ? "" : " = ", value.c_str());
    }
}

// The folder of a machine configuration file as zgsim reads it: colors.cfg,
// models/ and tools.db beside it.
ZemoGph::MachineFolder machineFolder(const std::string& file) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(Win::hostPath(file)).parent_path();
    ZemoGph::MachineFolder folder;
    folder.cfgFile = Win::hostPath(file);
    std::error_code ec;
    if (fs::is_regular_file(dir / "colors.cfg", ec)) folder.colourFile = (dir / "colors.cfg").string();
    folder.modelFolder = (dir / "models").string();
    if (fs::is_regular_file(dir / "tools.db", ec)) folder.databaseFile = (dir / "tools.db").string();
    return folder;
}

}  // namespace

const nxcli::Program kProgram{
    "zgcfg", "usage: zgcfg FILE [--fields]\n",
    "Reads a machine configuration file as the engine does and prints its tree\n"
    "(level, name, complete name; --fields adds every field). A bad number is\n"
    "reported with its key, node and line.\n"
    "Exit status: 0, 1 for a bad or missing file, 2 for a usage error.\n",
    nxcli::Library::kEngine, nullptr, ZemoGph::zemoGphVersionText};

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    std::string file;
    bool fields = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: zgcfg FILE [--fields]\n"
                        "Prints the machine tree of FILE as the engine reads it and checks every key and value\n"
                        "as zgsim does (issues on stderr). Exit 0 no errors, 1 errors or no file, 2 usage.\n");
            return 0;
        }
        if (std::strcmp(argv[i], "--fields") == 0)
            fields = true;
        else if (file.empty() && argv[i][0] != '-')
            file = argv[i];
        else
            return nxcli::usageError(kProgram, "unexpected argument %s", argv[i]);
    }
    if (file.empty()) return nxcli::usageError(kProgram, "a configuration file is needed");
    MCHTree tree(nullptr);
    try {
        std::FILE* probe = std::fopen(Win::hostPath(file).c_str(), "rb");
        if (!probe) {
            std::fprintf(stderr, "zgcfg: %s: no such file (the engine reads an empty tree)\n", file.c_str());
            return nxcli::kExitFailure;
        }
        std::fclose(probe);
        tree.LoadFromCfg(file);
    } catch (const CfgError& e) {
        std::fprintf(stderr, "zgcfg: %s: %s\n", file.c_str(), e.what());
        return nxcli::kExitFailure;
    }
    tree.ReplaceCopyFromCommand();

    std::printf("level  name                      complete name\n");
    std::vector<MCHTreeNode*> stack;
    for (auto it = tree.Root->Nodes.rbegin(); it != tree.Root->Nodes.rend(); ++it) stack.push_back(it->get());
    while (!stack.empty()) {
        MCHTreeNode* n = stack.back();
        stack.pop_back();
        printNode(*n, fields);
        for (auto it = n->Nodes.rbegin(); it != n->Nodes.rend(); ++it) stack.push_back(it->get());
    }
    std::printf("%zu nodes\n", tree.nodeCount());
    std::fflush(stdout);
    const ZemoGph::MachineFolderCheck check = ZemoGph::checkMachineFolder(machineFolder(file));
    for (const ZemoGph::CfgIssue& issue : check.result.issues)
        std::fprintf(stderr, "zgcfg: %s\n", ZemoGph::formatIssue(file, issue).c_str());
    return check.result.errors() == 0 ? 0 : 1;
}
