// Fuzz target of the CN stand-in's control lines: the input's lines go, one
// at a time, through the commands of its services (file system and flash,
// memory faults, definitions, remote-service faults and registers, system
// errors) as its control socket hands them on. Each line is answered "ok" or
// "error ..." (or not taken); a definition text is read only from a file
// inside the stand-in's root (the root holds "inside.def"; "../outside.def"
// lies beside it), and a file an include names leads nowhere else.
#include "support/FuzzRoot.h"
#include "cnsim_defcn.h"
#include "cnsim_fs.h"
#include "cnsim_kras.h"
#include "cnsim_mem.h"
#include "cnsim_syserr.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

void check(bool cond) {
    if (!cond) std::abort();
}

std::string gRoot;

// Whether a name, taken from the root, is a file inside it.
bool fileInsideRoot(const std::string& name) {
    std::error_code ec;
    const fs::path root = fs::canonical(gRoot, ec);
    if (ec) return false;
    const fs::path p = fs::canonical(root / name, ec);
    if (ec) return false;
    const std::string r = root.string() + "/", s = p.string();
    return s.compare(0, r.size(), r) == 0 && fs::is_regular_file(p, ec);
}

bool answered(const std::string& a) { return a == "ok" || a.rfind("ok ", 0) == 0 || a.rfind("error", 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& work = fuzzroot::make("cnsimctl");
    std::atexit(fuzzroot::remove);
    gRoot = work + "/root";
    fs::create_directories(gRoot + "/sub");
    ::setenv("NX_ROOT", gRoot.c_str(), 1);
    ::setenv("NX_NS", ("fuzzcnsimctl" + std::to_string(::getpid())).c_str(), 1);
    std::ofstream(gRoot + "/inside.def") << "dword a;\nbyte b[4];\n";
    std::ofstream(gRoot + "/sub/inc.def") << "#include \"../inside.def\"\ndword c;\n";
    std::ofstream(gRoot + "/sub/out.def") << "#include \"../../outside.def\"\n";
    std::ofstream(work + "/outside.def") << "dword secret;\n";
    std::error_code ec;
    fs::create_symlink(work + "/outside.def", gRoot + "/link.def", ec);
    cnsim::memSetImage(cnsim::kMemDefaultBase, 0x1000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::istringstream lines(input);
    std::string line;
    for (int k = 0; k < 16 && std::getline(lines, line); ++k) {
        // A delay fault stalls the services it is set for, not the line.
        std::string answer;
        const bool taken = cnsim::serviceCommand(line, &answer) || cnsim::memCommand(line, &answer) ||
                           cnsim::defcnCommand(line, &answer) || cnsim::krasCommand(line, &answer) ||
                           cnsim::syserrCommand(line, &answer);
        if (!taken) continue;
        check(answered(answer));
        std::istringstream w(line);
        std::string cmd, kind, file;
        w >> cmd >> kind >> file;
        if (cmd == "defcn" && kind == "text" && answer == "ok") check(fileInsideRoot(file));
    }
    std::string ignored;
    cnsim::defcnCommand("defcn reset", &ignored);
    cnsim::memCommand("memfault clear", &ignored);
    cnsim::krasCommand("krasfault clear", &ignored);
    return 0;
}
