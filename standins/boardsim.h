// boardsim's parts: the I/O ring and LRB side (boardsim_ring.cpp) and, later,
// the mailbox, key matrix and parallel peer, each answering its own control
// lines. The main program (boardsim.cpp) owns the options, the window's
// creation and the control socket.
#pragma once

#include "Hardware.h"

#include <string>
#include <vector>

namespace boardsim {

// Answers one control line of the ring and LRB side: true when the line was
// one of its commands (*reply then holds "ok ..." or "error ..."), false when
// the command belongs to another part. Lines are at most 4,096 bytes; any
// input gives a reply, never a crash.
bool ringCommand(const std::string& line, std::string* reply);

// Sets the board-type nibble (0x1FE26; the other two type bytes read 0xF).
void setBoardType(u8 type);

// Answers one control line of the mailbox and FPGA side (boardsim_mailbox.cpp,
// boardsim_fpga.cpp), as ringCommand does.
bool mailboxCommand(const std::string& line, std::string* reply);
// Answers one control line of the key matrix, analog converter and
// memory-key side (boardsim_keys.cpp), as ringCommand does.
bool keysCommand(const std::string& line, std::string* reply);
// The FPGA lines of a line cut into words; empty when not one of them.
std::string fpgaCommand(const std::vector<std::string>& words);
// A decimal or 0x number no greater than limit.
bool parseBoardNum(const std::string& s, u32 limit, u32* out);

}  // namespace boardsim
