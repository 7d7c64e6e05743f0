// boardsim's mailbox side: the board kind (dual-port RAM, FPGA board with
// optical nodes, or no board) and a look at the mailbox as the CN sees it.
// The CN's side of the link itself runs in cnsim (--board-link), which
// reaches the same window of the namespace.
//
// Control lines (numbers decimal or 0x hex):
//   boardkind dualport|fpga|none   the kind; also sets the board-type nibble
//                                  (3, 11 and 15; "boardtype" changes it after)
//   mbflags                        -> "ok rx=RXREADY tx=TXREADY" of the mailbox
//                                  (on an FPGA board: of node 0's RAM)
//   mbword OFF                     -> "ok VALUE": the mailbox word at OFF
//   mbset OFF VALUE                writes the mailbox word at OFF (the CN's hand)
//   and the FPGA lines of boardsim_fpga.cpp.
//
// Never: reach a mailbox offset outside 0 .. 0x7FE or an odd one.
#include "boardsim.h"

#include "BoardProtocolHw.h"
#include "MailboxModel.h"

#include <sstream>

namespace boardsim {
namespace {

u32 kind() {
    u32 k = Hw::kBoardDualPort;
    Hw::withMailboxModel([&](Hw::MailboxModel& m) { k = m.kind; });
    return k;
}

bool readWord(u32 off, u16* v) {
    if (kind() == Hw::kBoardFpga) {
        Hw::NodeRamWords mb(0);
        return mb.read(off, v);
    }
    *v = Hw::read16(Hw::kWindowPhys + Board::kMailboxBase + off);
    return Hw::present();
}

bool writeWord(u32 off, u16 v) {
    if (kind() == Hw::kBoardFpga) {
        Hw::NodeRamWords mb(0);
        return mb.write(off, v);
    }
    return Hw::memWrite(Hw::kWindowPhys + Board::kMailboxBase + off, &v, 2);
}

std::string answer(const std::vector<std::string>& w) {
    const std::string& c = w[0];
    u32 off = 0, v = 0;
    if (c == "boardkind") {
        if (w.size() != 2) return "error usage: boardkind dualport|fpga|none";
        u32 k = 0;
        u8 type = 0;
        if (w[1] == "dualport") k = Hw::kBoardDualPort, type = 3;
        else if (w[1] == "fpga") k = Hw::kBoardFpga, type = 11;
        else if (w[1] == "none") k = Hw::kBoardNone, type = 15;
        else return "error usage: boardkind dualport|fpga|none";
        if (!Hw::withMailboxModel([&](Hw::MailboxModel& m) { m.kind = k; })) return "error no window";
        setBoardType(type);
        return "ok";
    }
    if (c == "mbflags") {
        if (w.size() != 1) return "error usage: mbflags";
        u16 rx = 0, tx = 0;
        if (!readWord(Board::kRxReady, &rx) || !readWord(Board::kTxReady, &tx)) return "error no mailbox";
        return "ok rx=" + std::to_string(rx) + " tx=" + std::to_string(tx);
    }
    if (c == "mbword") {
        if (w.size() != 2 || !parseBoardNum(w[1], Board::kMailboxBytes - 2, &off) || (off & 1))
            return "error usage: mbword OFF";
        u16 x = 0;
        if (!readWord(off, &x)) return "error no mailbox";
        return "ok " + std::to_string(x);
    }
    if (c == "mbset") {
        if (w.size() != 3 || !parseBoardNum(w[1], Board::kMailboxBytes - 2, &off) || (off & 1) ||
            !parseBoardNum(w[2], 0xFFFF, &v))
            return "error usage: mbset OFF VALUE";
        return writeWord(off, static_cast<u16>(v)) ? "ok" : "error no mailbox";
    }
    return fpgaCommand(w);
}

}  // namespace

bool mailboxCommand(const std::string& line, std::string* reply) {
    if (line.size() > 4096) return false;
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string x; in >> x && words.size() < 8;) words.push_back(x);
    if (words.empty()) return false;
    std::string r = answer(words);
    if (r.empty()) return false;
    *reply = std::move(r);
    return true;
}

}  // namespace boardsim
