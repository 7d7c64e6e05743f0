// boardsim's FPGA side: control lines that set the optical nodes behind an
// FPGA board and the errors its register pair answers, and read back its
// counters.
//
// Control lines (numbers decimal or 0x hex):
//   fpganode N on|off              optical node N (0 .. 7) answers or not
//   fpgaerr again|crc|timeout|nak|fault COUNT   the next COUNT commands answer
//                                  that (again: "issue it again", no effect)
//   fpganever on|off               no command ever completes
//   fpgalatency POLLS              status reads answered "not done" per command
//   fpgastats                      -> "ok commands=C repeats=R reads=R0 writes=W0 ..."
//                                  (reads and writes per node 0 .. 7)
//
// Never: index the node table with an unchecked number.
#include "boardsim.h"

#include "MailboxModel.h"

#include <cstdlib>

namespace boardsim {

bool parseBoardNum(const std::string& s, u32 limit, u32* out) {
    if (s.empty() || s.size() > 12 || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(s.c_str(), &end, 0);
    if (end == nullptr || *end != '\0' || v > limit) return false;
    *out = static_cast<u32>(v);
    return true;
}

std::string fpgaCommand(const std::vector<std::string>& w) {
    const std::string& c = w[0];
    u32 n = 0, v = 0;
    std::string reply = "ok";
    auto model = [&](auto&& fn) {
        if (!Hw::withMailboxModel(fn)) reply = "error no window";
    };
    if (c == "fpganode") {
        if (w.size() != 3 || !parseBoardNum(w[1], Hw::kFpgaModelNodes - 1, &n) || (w[2] != "on" && w[2] != "off"))
            return "error usage: fpganode N on|off";
        v = w[2] == "on";
        model([&](Hw::MailboxModel& m) { m.nodes[n].present = v; });
    } else if (c == "fpgaerr") {
        if (w.size() != 3 || !parseBoardNum(w[2], 1000000, &v))
            return "error usage: fpgaerr again|crc|timeout|nak|fault COUNT";
        const std::string& k = w[1];
        if (k != "again" && k != "crc" && k != "timeout" && k != "nak" && k != "fault")
            return "error usage: fpgaerr again|crc|timeout|nak|fault COUNT";
        model([&](Hw::MailboxModel& m) {
            (k == "again" ? m.againNext : k == "crc" ? m.crcNext : k == "timeout" ? m.timeoutNext
                          : k == "nak" ? m.nakNext : m.faultNext) = v;
        });
    } else if (c == "fpganever") {
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return "error usage: fpganever on|off";
        v = w[1] == "on";
        model([&](Hw::MailboxModel& m) { m.neverDone = v; });
    } else if (c == "fpgalatency") {
        if (w.size() != 2 || !parseBoardNum(w[1], 1000000, &v)) return "error usage: fpgalatency POLLS";
        model([&](Hw::MailboxModel& m) { m.latencyPolls = v; });
    } else if (c == "fpgastats") {
        if (w.size() != 1) return "error usage: fpgastats";
        std::string s;
        model([&](Hw::MailboxModel& m) {
            s = "ok commands=" + std::to_string(m.commands) + " repeats=" + std::to_string(m.repeats);
            for (u32 i = 0; i < Hw::kFpgaModelNodes; ++i)
                s += " reads" + std::to_string(i) + "=" + std::to_string(m.nodes[i].reads) + " writes" +
                     std::to_string(i) + "=" + std::to_string(m.nodes[i].writes);
        });
        if (reply == "ok") reply = s;
    } else {
        return std::string();
    }
    return reply;
}

}  // namespace boardsim
