// nxdefcn: compiles a definition file as every process does and prints the
// whole database: every entry (offset, size, stride, count, alignment,
// attributes, links), the path registers, the ambiguous suffixes, the
// retained and checksummed ranges, the two limits and the text's checksum.
//   nxdefcn FILE [--resolve PATH]...
// On a definition error it prints the code, its text, the file and the line
// and exits 1. Run by hand and by the tests; touches no shared area.
#include "NxTool.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The library's text of a code.
const char* textOf(uint32_t code) { return GetNxComErrorMsg(code); }

int usage() {
    std::fprintf(stderr, "usage: nxdefcn FILE [--resolve PATH]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const char* file = nullptr;
    std::vector<const char*> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--resolve") == 0) {
            if (i + 1 >= argc) return usage();
            paths.push_back(argv[++i]);
        } else if (!file) {
            file = argv[i];
        } else {
            return usage();
        }
    }
    if (!file) return usage();
    nxtool::quietDefinitionCounts();
    nxtool::consoleLinesToStderr();
    const uint32_t r = nxtool::compileDefinitionFile(file);
    if (r != 0) {
        char where[nxtool::kPathBytes] = {};
        uint32_t line = 0;
        GetDefcnErrorFileAndLine(where, &line);
        std::printf("error %u \"%s\" file \"%s\" line %u\n", r, textOf(r), where, line);
        FreeDefcnInfo();
        return 1;
    }
    std::fputs(nxtool::definitionDump().c_str(), stdout);
    for (const char* p : paths) std::fputs(nxtool::definitionResolve(p).c_str(), stdout);
    FreeDefcnInfo();
    return 0;
}
