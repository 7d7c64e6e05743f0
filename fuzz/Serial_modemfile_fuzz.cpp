// Fuzz target of the modem file: any bytes as the file read through the
// profile rules, and the dial text built from what it gives. Texts never pass
// 127 characters; the dial text is "ATD", at most one type character and the
// number.
#include "Modem.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static const std::string path = "/tmp/nx_modemfile_fuzz_" + std::to_string(::getpid()) + ".ini";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    const ModemFile m = readModemFile(path);
    for (const std::string* s : {&m.initCmd, &m.type, &m.number, &m.logDir})
        if (s->size() > 127) std::abort();
    const std::string dial = modemDialText(m.type, m.number);
    if (dial.size() > 3 + 1 + m.number.size() || dial.compare(0, 3, "ATD") != 0) std::abort();
    return 0;
}
