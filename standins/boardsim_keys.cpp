// boardsim's operator-panel side: control lines that set the key matrix, the
// LRB analog converter's timing and the pre-NT memory-key device, and read
// back what the drivers did with them.
//
// Control lines (numbers decimal or 0x hex):
//   keyrow R V              key row R (0 .. 15) holds the key bits V (0 .. 255);
//                           also the dual-port RAM byte of the row
//   keyrows HEX             all 16 rows at once, 32 hex digits, row 0 first
//   keys                    -> "ok HEX": the 16 rows as set
//   analogdelay N           delay reads a conversion takes before its result
//                           (the inputs themselves: "lrbanalog K V" of the ring side)
//   typebyte N T            board-type byte N (1 .. 3: 0x1FE24 .. 0x1FE26)
//                           holds the nibble T (0 .. 15; upper nibble 0xF)
//   memkey on|off|refuse    the memory-key device answers, is absent, or
//                           refuses the filter requests
//   memfilter               -> "ok MASK": the filter mask the device holds
//   keystats                -> "ok selects=S reads=R select=X conv0=A conv1=B
//                              busy=Y memcalls=M"
//
// Callers: boardsim's control loop and command file (one line each), the
// fuzz target. Any line gives a reply, never a crash.
// Never: index the row table or the window with an unchecked number.
#include "boardsim.h"

#include <cstdio>
#include <sstream>

namespace boardsim {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string rowsHex(const u8* rows) {
    std::string s;
    char b[3];
    for (u32 r = 0; r < Hw::kKeyRows; ++r) {
        std::snprintf(b, sizeof b, "%02x", rows[r]);
        s += b;
    }
    return s;
}

std::string answer(const std::vector<std::string>& w) {
    const std::string& c = w[0];
    u32 a = 0, v = 0;
    if (c == "keyrow") {
        if (w.size() != 3 || !parseBoardNum(w[1], Hw::kKeyRows - 1, &a) || !parseBoardNum(w[2], 255, &v))
            return "error usage: keyrow R V";
        return Hw::setKeyRow(a, static_cast<u8>(v)) ? "ok" : "error no window";
    }
    if (c == "keyrows") {
        if (w.size() != 2 || w[1].size() != 2 * Hw::kKeyRows) return "error usage: keyrows HEX (32 digits)";
        u8 rows[Hw::kKeyRows];
        for (u32 r = 0; r < Hw::kKeyRows; ++r) {
            const int hi = hexDigit(w[1][2 * r]), lo = hexDigit(w[1][2 * r + 1]);
            if (hi < 0 || lo < 0) return "error usage: keyrows HEX (32 digits)";
            rows[r] = static_cast<u8>(hi << 4 | lo);
        }
        for (u32 r = 0; r < Hw::kKeyRows; ++r)
            if (!Hw::setKeyRow(r, rows[r])) return "error no window";
        return "ok";
    }
    if (c == "keys") {
        if (w.size() != 1) return "error usage: keys";
        std::string s;
        if (!Hw::withKeyModel([&](Hw::KeyModel& k) { s = rowsHex(k.rows); })) return "error no window";
        return "ok " + s;
    }
    if (c == "analogdelay") {
        if (w.size() != 2 || !parseBoardNum(w[1], 1000000, &v)) return "error usage: analogdelay N";
        return Hw::withKeyModel([&](Hw::KeyModel& k) { k.analogDelayReads = v; }) ? "ok" : "error no window";
    }
    if (c == "typebyte") {
        if (w.size() != 3 || !parseBoardNum(w[1], 3, &a) || a == 0 || !parseBoardNum(w[2], 15, &v))
            return "error usage: typebyte N T";
        if (!Hw::present()) return "error no window";
        Hw::write8(Hw::kLrbPhys + 0x23 + a, static_cast<u8>(0xF0 | v));
        return "ok";
    }
    if (c == "memkey") {
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off" && w[1] != "refuse"))
            return "error usage: memkey on|off|refuse";
        const bool ok = Hw::withKeyModel([&](Hw::KeyModel& k) {
            k.memKeyAbsent = w[1] == "off";
            k.memKeyRefuse = w[1] == "refuse";
        });
        return ok ? "ok" : "error no window";
    }
    if (c == "memfilter") {
        if (w.size() != 1) return "error usage: memfilter";
        if (!Hw::withKeyModel([&](Hw::KeyModel& k) { v = k.filterMask; })) return "error no window";
        return "ok " + std::to_string(v);
    }
    if (c == "keystats") {
        if (w.size() != 1) return "error usage: keystats";
        std::string s;
        const bool ok = Hw::withKeyModel([&](Hw::KeyModel& k) {
            s = "ok selects=" + std::to_string(k.selects) + " reads=" + std::to_string(k.columnReads) +
                " select=" + std::to_string(k.select) + " conv0=" + std::to_string(k.conversionsByChannel[0]) +
                " conv1=" + std::to_string(k.conversionsByChannel[1]) + " busy=" + std::to_string(k.busyReads) +
                " memcalls=" + std::to_string(k.memKeyCalls);
        });
        return ok ? s : "error no window";
    }
    return std::string();
}

}  // namespace

bool keysCommand(const std::string& line, std::string* reply) {
    if (line.size() > 4096) return false;
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w && words.size() < 8;) words.push_back(w);
    if (words.empty()) return false;
    std::string r = answer(words);
    if (r.empty()) return false;
    if (reply) *reply = r;
    return true;
}

}  // namespace boardsim
