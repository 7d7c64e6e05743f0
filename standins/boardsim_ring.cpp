// boardsim's I/O ring and LRB side: control lines that set the ring's node
// tables, input words, faults and latency in the board model, and read back
// what the library wrote (output words, the LRB outputs, the violation log).
//
// Control lines (one command each; numbers decimal or 0x hex):
//   boardtype T                  the board-type nibble (11 FPGA, 3 other, 15 none)
//   node N on|off                the ring node answers or not
//   board N B TYPE|none          installs a board with its type id on node N
//   in N B OFF VALUE             an input word (analog boards: by channel)
//   out N B OFF                  -> "ok VALUE WRITES": the last output word
//   fault N B on|off             node fault of that board
//   power N B on|off             node power fault of that board
//   busy N B COUNT|forever       channel selects answered "converter busy"
//   ringopen on|off | hang on|off | fpga on|off | crc COUNT | latency POLLS
//   lrbin K VALUE | lrbout K | lrberr VALUE | lrbanalog K VALUE
//   lrbaout8 K | lrbaout12 K | lrbbyte
//   violations                   -> "ok COUNT KIND..." (kinds of the newest)
//   trace                        -> "ok TOTAL"
//   clear                        empties the trace and the violation log
//   stats                        -> "ok transactions=T conversions=C"
//
// Never: index the node table with an unchecked number.
#include "boardsim.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace boardsim {
namespace {

constexpr u32 kLrb = Hw::kLrbPhys;

bool parseNum(const std::string& s, u32 limit, u32* out) {
    if (s.empty() || s.size() > 12) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(s.c_str(), &end, 0);
    if (end == nullptr || *end != '\0' || s[0] == '-' || v > limit) return false;
    *out = static_cast<u32>(v);
    return true;
}

bool parseOnOff(const std::string& s, u32* out) {
    if (s == "on") *out = 1;
    else if (s == "off") *out = 0;
    else return false;
    return true;
}

std::string okNum(u32 v) { return "ok " + std::to_string(v); }

// A command on one board: N B and the rest.
bool boardArgs(const std::vector<std::string>& w, u32* node, u32* board) {
    return w.size() >= 3 && parseNum(w[1], Hw::kRingNodes - 1, node) &&
           parseNum(w[2], Hw::kRingBoards - 1, board);
}

std::string answer(const std::vector<std::string>& w) {
    const std::string& c = w[0];
    u32 n = 0, b = 0, v = 0, k = 0;
    std::string reply = "ok";
    bool bad = false;
    auto model = [&](auto&& fn) {
        if (!Hw::withModel(fn)) reply = "error no window";
    };
    if (c == "boardtype") {
        if (w.size() != 2 || !parseNum(w[1], 15, &v)) return "error usage: boardtype T";
        setBoardType(static_cast<u8>(v));
    } else if (c == "node") {
        if (w.size() != 3 || !parseNum(w[1], Hw::kRingNodes - 1, &n) || !parseOnOff(w[2], &v))
            return "error usage: node N on|off";
        model([&](Hw::RingModel& m) { m.nodes[n].present = v; });
    } else if (c == "board") {
        if (w.size() != 4 || !boardArgs(w, &n, &b)) return "error usage: board N B TYPE|none";
        const bool none = w[3] == "none";
        if (!none && !parseNum(w[3], 255, &v)) return "error usage: board N B TYPE|none";
        model([&](Hw::RingModel& m) {
            Hw::RingBoard& rb = m.nodes[n].boards[b];
            rb.installed = none ? 0 : 1;
            rb.typeId = static_cast<u8>(v);
            if (!none) m.nodes[n].present = 1;
        });
    } else if (c == "in") {
        if (w.size() != 5 || !boardArgs(w, &n, &b) || !parseNum(w[3], Hw::kRingOffsets - 1, &k) ||
            !parseNum(w[4], 0xFFFF, &v))
            return "error usage: in N B OFF VALUE";
        model([&](Hw::RingModel& m) { m.nodes[n].boards[b].in[k] = static_cast<u16>(v); });
    } else if (c == "out") {
        if (w.size() != 4 || !boardArgs(w, &n, &b) || !parseNum(w[3], Hw::kRingOffsets - 1, &k))
            return "error usage: out N B OFF";
        u32 writes = 0;
        model([&](Hw::RingModel& m) {
            v = m.nodes[n].boards[b].out[k];
            writes = m.nodes[n].boards[b].writes;
        });
        if (reply == "ok") reply = "ok " + std::to_string(v) + " " + std::to_string(writes);
    } else if (c == "fault" || c == "power") {
        if (w.size() != 4 || !boardArgs(w, &n, &b) || !parseOnOff(w[3], &v))
            return "error usage: " + c + " N B on|off";
        const bool fault = c == "fault";
        model([&](Hw::RingModel& m) {
            Hw::RingBoard& rb = m.nodes[n].boards[b];
            (fault ? rb.fault : rb.power) = static_cast<u8>(v);
        });
    } else if (c == "busy") {
        if (w.size() != 4 || !boardArgs(w, &n, &b)) return "error usage: busy N B COUNT|forever";
        if (w[3] == "forever") v = Hw::kBusyForever;
        else if (!parseNum(w[3], Hw::kBusyForever - 1, &v)) return "error usage: busy N B COUNT|forever";
        model([&](Hw::RingModel& m) { m.nodes[n].boards[b].busy = static_cast<u16>(v); });
    } else if (c == "ringopen" || c == "hang" || c == "fpga") {
        if (w.size() != 2 || !parseOnOff(w[1], &v)) return "error usage: " + c + " on|off";
        model([&](Hw::RingModel& m) {
            (c == "ringopen" ? m.ringOpen : c == "hang" ? m.hang : m.fpgaFault) = v;
        });
    } else if (c == "crc" || c == "latency") {
        if (w.size() != 2 || !parseNum(w[1], 1000000, &v)) return "error usage: " + c + " COUNT";
        model([&](Hw::RingModel& m) { (c == "crc" ? m.crcErrors : m.latencyPolls) = v; });
    } else if (c == "lrbin") {
        if (w.size() != 3 || !parseNum(w[1], 3, &k) || !parseNum(w[2], 0xFFFF, &v))
            return "error usage: lrbin K VALUE";
        Hw::write16(kLrb + 0x40 + 2 * k, static_cast<u16>(v));
    } else if (c == "lrbout") {
        if (w.size() != 2 || !parseNum(w[1], 3, &k)) return "error usage: lrbout K";
        reply = okNum(Hw::read16(kLrb + 0x48 + 2 * k));
    } else if (c == "lrberr") {
        if (w.size() != 2 || !parseNum(w[1], 0xFFFF, &v)) return "error usage: lrberr VALUE";
        Hw::write16(kLrb + 0x3E, static_cast<u16>(v));
    } else if (c == "lrbanalog") {
        if (w.size() != 3 || !parseNum(w[1], 1, &k) || !parseNum(w[2], 255, &v))
            return "error usage: lrbanalog K VALUE";
        model([&](Hw::RingModel& m) { m.analogIn[k] = static_cast<u8>(v); });
    } else if (c == "lrbaout8") {
        if (w.size() != 2 || !parseNum(w[1], 1, &k)) return "error usage: lrbaout8 K";
        reply = okNum(Hw::read8(kLrb + 0x34 + k));
    } else if (c == "lrbaout12") {
        if (w.size() != 2 || !parseNum(w[1], 1, &k)) return "error usage: lrbaout12 K";
        reply = okNum(Hw::read16(kLrb + (k == 0 ? 0xB8 : 0xAE)));
    } else if (c == "lrbbyte") {
        reply = okNum(Hw::read8(kLrb + 0x2E));
    } else if (c == "violations") {
        reply = okNum(Hw::violationCount());
        for (const Hw::Violation& x : Hw::violations()) reply += " " + std::to_string(x.kind);
    } else if (c == "trace") {
        reply = okNum(Hw::traceTotal());
    } else if (c == "clear") {
        Hw::traceClear();
        Hw::violationsClear();
    } else if (c == "stats") {
        u32 t = 0, conv = 0;
        model([&](Hw::RingModel& m) {
            t = m.transactions;
            conv = m.conversions;
        });
        if (reply == "ok") reply = "ok transactions=" + std::to_string(t) + " conversions=" + std::to_string(conv);
    } else {
        bad = true;
    }
    return bad ? std::string() : reply;
}

}  // namespace

void setBoardType(u8 type) {
    // The library reads the first of bytes 3, 2, 1 that names a board; the
    // drivers read byte 1 only. A real board shows its type in byte 1 too.
    Hw::write8(kLrb + 0x26, static_cast<u8>(0xF0 | (type & 0x0F)));
    Hw::write8(kLrb + 0x25, 0xFF);
    Hw::write8(kLrb + 0x24, static_cast<u8>(0xF0 | (type & 0x0F)));
}

bool ringCommand(const std::string& line, std::string* reply) {
    if (line.size() > 4096) return false;
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w && words.size() < 8;) words.push_back(w);
    if (words.empty()) return false;
    std::string r = answer(words);
    if (r.empty()) return false;
    *reply = std::move(r);
    return true;
}

}  // namespace boardsim
