// nxdefcn: compiles a definition file as every process does and prints the
// whole database: every entry (offset, size, stride, count, alignment,
// attributes, links), the path registers, the ambiguous suffixes, the
// retained and checksummed ranges, the two limits and the text's checksum.
//   nxdefcn FILE [--resolve PATH]...
// On a definition error it prints the code, its text, the file, the line and
// the token it stood on, on stderr, and exits 1. Run by hand and by the
// tests; touches no shared area.
#include "NxCli.h"
#include "NxTool.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const nxcli::Program kProgram{
    "nxdefcn", "usage: nxdefcn FILE [--resolve PATH]...\n",
    "Compiles the definition file FILE (with its #include files) as every program\n"
    "of the control does and prints the database on stdout: every variable with\n"
    "its offset, size, count and attributes, the path registers, the retained and\n"
    "checksummed ranges, the limits and the checksum. --resolve PATH adds the\n"
    "resolution of a variable path (\"axis[2].state\") after the dump.\n"
    "A definition error prints its code, text, file, line and the token found on\n"
    "stderr. Exit status: 0, 1 for a definition error, 2 for a usage error.\n",
    nxcli::Library::kNxCom, com_vers};

}  // namespace

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    const char* file = nullptr;
    std::vector<const char*> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--resolve") == 0) {
            if (i + 1 >= argc) return nxcli::usageError(kProgram, "--resolve needs a path");
            paths.push_back(argv[++i]);
        } else if (argv[i][0] == '-' && argv[i][1] != 0) {
            return nxcli::usageError(kProgram, "unknown option %s", argv[i]);
        } else if (!file) {
            file = argv[i];
        } else {
            return nxcli::usageError(kProgram, "one definition file only (%s)", argv[i]);
        }
    }
    if (!file) return nxcli::usageError(kProgram, "a definition file is needed");
    nxtool::quietDefinitionCounts();
    nxtool::consoleLinesToStderr();
    const uint32_t r = nxtool::compileDefinitionFile(file);
    if (r != 0) {
        nxcli::failure(kProgram, "compile", r, GetNxComErrorMsg(r), nxtool::definitionErrorPlace(r));
        FreeDefcnInfo();
        return nxcli::kExitFailure;
    }
    std::fputs(nxtool::definitionDump().c_str(), stdout);
    for (const char* p : paths) std::fputs(nxtool::definitionResolve(p).c_str(), stdout);
    FreeDefcnInfo();
    return 0;
}
