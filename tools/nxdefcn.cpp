// nxdefcn: compiles a definition file as every process does and prints the
// whole database: every entry (offset, size, stride, count, alignment,
// attributes, links), the path registers, the ambiguous suffixes, the
// retained and checksummed ranges, the two limits and the text's checksum.
//   nxdefcn FILE [--resolve PATH]...
// On a definition error it prints the code, its text, the file and the line
// and exits 1. Run by hand and by the tests; touches no shared area.
#include "Defcn.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Texts of the codes a definition can give.
const struct {
    u32 code;
    const char* text;
} kTexts[] = {
    {4097, "invalid num int"},          {4100, "res not found"},
    {4101, "invalid resource type"},    {4103, "com gen error"},
    {4106, "expected definition symbol"}, {4107, "too many defined resource"},
    {4108, "resource already defined"}, {4109, "insufficient shared space"},
    {4110, "insufficient ram space"},   {4115, "defcn file not present"},
    {4117, "incorrect close section"},  {4120, "ambiguous path definition"},
    {4121, "too many retain definition"}, {4139, "definition too long"},
    {4144, "invalid checksum definition"}, {4145, "invalid retain definition"},
    {4147, "defcn read file error"},    {4159, "undefine symbol"},
    {4160, "duplicated symbol"},        {4161, "reserved symbol"},
};

const char* textOf(u32 code) {
    for (const auto& t : kTexts)
        if (t.code == code) return t.text;
    return "<Unknown> - Please report to technical assistance";
}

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
    gDefcn.printRangeCounts = false;
    const u32 r = defcnCompileFile(file, true);
    if (r != 0) {
        char where[kDefcnPathBytes] = {};
        u32 line = 0;
        GetDefcnErrorFileAndLine(where, &line);
        std::printf("error %u \"%s\" file \"%s\" line %u\n", r, textOf(r), where, line);
        FreeDefcnInfo();
        return 1;
    }
    std::fputs(defcnDumpText().c_str(), stdout);
    for (const char* p : paths) std::fputs(defcnResolveText(p).c_str(), stdout);
    FreeDefcnInfo();
    return 0;
}
