// Fuzz target of the modem file: any bytes as the file read through the
// profile rules, and the dial text built from what it gives. Texts never pass
// 127 characters; the dial text is "ATD", at most one type character and the
// number.
#include "support/MemFile.h"
#include "Modem.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static fuzzfile::MemFile file("modemfile");
    file.assign(data, size);
    const ModemFile m = readModemFile(file.path());
    for (const std::string* s : {&m.initCmd, &m.type, &m.number, &m.logDir})
        if (s->size() > 127) std::abort();
    const std::string dial = modemDialText(m.type, m.number);
    if (dial.size() > 3 + 1 + m.number.size() || dial.compare(0, 3, "ATD") != 0) std::abort();
    return 0;
}
