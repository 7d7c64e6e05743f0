// Code mappings over mmap and mprotect (see CodeMap.h).
//
// Callers: the refresh code generator.
#include "CodeMap.h"

#include <sys/mman.h>
#include <unistd.h>

namespace Win {

namespace {
constexpr u8 kRet = 0xC3;
}

size_t codePageBytes() {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : 4096;
}

bool codeMap(size_t bytes, CodeMapping* m) {
    *m = CodeMapping{};
    const size_t page = codePageBytes();
    const size_t whole = (bytes + page - 1) / page * page;
    if (whole == 0) return false;
    void* p = ::mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) return false;
    m->base = static_cast<u8*>(p);
    m->bytes = whole;
    return true;
}

bool codeSeal(const CodeMapping& m) {
    return m.base != nullptr && ::mprotect(m.base, m.bytes, PROT_READ | PROT_EXEC) == 0;
}

void codeUnmap(CodeMapping* m) {
    if (m->base != nullptr) ::munmap(m->base, m->bytes);
    *m = CodeMapping{};
}

bool codeExecutionAllowed() {
    CodeMapping m;
    if (!codeMap(1, &m)) return true;  // no memory now: not a refusal of execution
    m.base[0] = kRet;
    const bool ok = codeSeal(m);
    codeUnmap(&m);
    return ok;
}

}  // namespace Win
