// zgcfg - prints the tree of a machine configuration file as the engine
// reads it, for users writing machine files: one line per node with its
// level, its name (indented by level) and its complete name; with --fields
// also each node's fields. Every number the engine reads from a known key is
// checked; a bad one is reported with its key, text, node and line.
//
// Usage: zgcfg FILE [--fields]
// Exit: 0 all well; 1 a bad number (each is reported on stderr); 2 usage or a
// missing or unreadable file.
// Never: stop at the first bad number (all are reported), change the file.
#include "NxCli.h"
#include "ZemoGphVersion.h"
#include "CfgText.h"
#include "MCHTree.h"
#include "Win32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using MachineTree::MCHTree;
using MachineTree::MCHTreeNode;
using ZemoGph::CfgError;
using ZemoGph::MachineConfiguration;

namespace {

const char* const kDoubleKeys[] = {
    "ROTX", "ROTY", "ROTZ", "OFSX", "OFSY", "OFSZ", "OFSX+", "OFSY+", "OFSZ+",
    "NO_ROT_OFSX", "NO_ROT_OFSY", "NO_ROT_OFSZ", "ADD_ROT_X", "ADD_ROT_Y", "ADD_ROT_Z",
    "FIX_ROTX", "FIX_ROTY", "FIX_ROTZ", "MODEL_OFSX", "MODEL_OFSY", "MODEL_OFSZ",
    "MODEL_ROTX", "MODEL_ROTY", "MODEL_ROTZ", "CLASH_TOLLERANCE", "CLASH_TOLL", "TOLLERANCE", "TOLL",
};
const char* const kVectorKeys[] = {"VECTORX", "VECTORY", "VECTORZ", "PVECTORX", "PVECTORY", "PVECTORZ"};
const char* const kInt16Keys[] = {"BASE_ADDRESS", "BASE_COLLISION", "BASE_SECOND_COLLISION", "STOCK_AREA"};
const char* const kGroupKeys[] = {"COLLISION", "SECOND_COLLISION", "PARENT_COLLISION", "PARENT_SECOND_COLLISION"};
const char* const kInt32Keys[] = {"STOCK_HOLDER", "ID"};

// Reads every known numeric key of the node as the engine would; answers the errors.
std::vector<CfgError> checkNode(MCHTreeNode& node) {
    std::vector<CfgError> errors;
    MachineConfiguration& cfg = node.Cfg;
    auto guard = [&](auto&& read) {
        try {
            read();
        } catch (const CfgError& e) {
            errors.push_back(e);
        }
    };
    for (const char* key : kDoubleKeys) guard([&] { cfg.TryGetDoubleValue(key); });
    for (const char* key : kVectorKeys) {
        guard([&] {
            std::string v;
            double x, y, z;
            if (cfg.TryGetValue(key, v) && !MachineConfiguration::IsVariable(v)) cfg.SplitVectorValues(v, x, y, z, key);
        });
    }
    for (const char* key : kInt16Keys) guard([&] { cfg.TryGetIntValue(key); });
    for (const char* key : kGroupKeys) {
        guard([&] {
            std::string v;
            if (!cfg.TryGetValue(key, v, "1")) return;
            cfg.ToInt16(key, v.substr(0, v.find('/')));
        });
    }
    for (const char* key : kInt32Keys) {
        guard([&] {
            std::string v;
            if (cfg.TryGetValue(key, v)) cfg.ToInt32(key, v);
        });
    }
    return errors;
}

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

}  // namespace

const nxcli::Program kProgram{
    "zgcfg", "usage: zgcfg FILE [--fields]\n",
    "Reads a machine configuration file as the engine does and prints its tree\n"
    "(level, name, complete name; --fields adds every field). A bad number is\n"
    "reported with its key, node and line.\n"
    "Exit status: 0, 1 for a bad file, 2 for a usage error or a missing file.\n",
    nxcli::Library::kEngine, nullptr, ZemoGph::zemoGphVersionText};

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    std::string file;
    bool fields = false;
    for (int i = 1; i < argc; ++i) {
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
            return 2;
        }
        std::fclose(probe);
        tree.LoadFromCfg(file);
    } catch (const CfgError& e) {
        std::fprintf(stderr, "zgcfg: %s: %s\n", file.c_str(), e.what());
        return 2;
    }
    tree.ReplaceCopyFromCommand();

    std::printf("level  name                      complete name\n");
    std::vector<CfgError> errors;
    std::vector<MCHTreeNode*> stack;
    for (auto it = tree.Root->Nodes.rbegin(); it != tree.Root->Nodes.rend(); ++it) stack.push_back(it->get());
    while (!stack.empty()) {
        MCHTreeNode* n = stack.back();
        stack.pop_back();
        printNode(*n, fields);
        for (CfgError& e : checkNode(*n)) errors.push_back(std::move(e));
        for (auto it = n->Nodes.rbegin(); it != n->Nodes.rend(); ++it) stack.push_back(it->get());
    }
    std::printf("%zu nodes\n", tree.nodeCount());
    for (const CfgError& e : errors)
        std::fprintf(stderr, "zgcfg: %s:%d: %s\n", file.c_str(), e.line(), e.what());
    return errors.empty() ? 0 : 1;
}
