// Fuzz target of the I/O table reader: any bytes as a table text, read under
// options taken from the first two bytes. Checks what every table must keep:
// names terminated within 30 bytes, word numbers distinct and below max_ios,
// limits of the catalogue respected, bad lines with line numbers in order.
#include "Iotab.h"

#include <cstdlib>
#include <cstring>
#include <set>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IoReadOptions o;
    if (size >= 2) {
        o.maxIos = static_cast<u16>(1 + (data[0] | (data[1] & 7) << 8));  // 1 to 2,048
        o.lrbId = (data[1] & 0x30) == 0x10 ? 15 : (data[1] & 0x30) == 0x20 ? 11 : 3;
        o.hasChannel = (data[1] & 0x40) != 0;
        data += 2;
        size -= 2;
    }
    IoReadResult r;
    readIoTableText(reinterpret_cast<const char*>(data), size, o, &r);
    if (r.entries.size() > o.maxIos) std::abort();
    std::set<u16> words;
    for (const s_io_user_tab& e : r.entries) {
        const size_t n = strnlen(e.user_name, sizeof e.user_name);
        if (n >= sizeof e.user_name) std::abort();
        u16 w = 0;
        if (!ioWordOfName(e.user_name, static_cast<u32>(n), &w) || w >= o.maxIos) std::abort();
        if (!words.insert(w).second) std::abort();
        const IoTypeRow* row = ioTypeRow(e.type);
        if (row == nullptr || row->direction != e.user_name[0]) std::abort();
        const bool expansion = e.type == kIoEAI || e.type == kIoEAQ;
        if (!expansion && row->maxOffset != kIoNoLimit && e.offset >= row->maxOffset) std::abort();
        if (row->maxNode != kIoNoLimit && e.node >= row->maxNode) std::abort();
        if (o.lrbId == 15 && e.HwPresent != 0) std::abort();
    }
    u32 last = 0;
    for (const IoLineError& e : r.errors) {
        if (e.realLine < last || e.code == 0) std::abort();
        last = e.realLine;
    }
    if (r.aborted && !r.entries.empty()) std::abort();
    return 0;
}
