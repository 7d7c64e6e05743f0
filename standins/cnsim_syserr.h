// The CN stand-in's side of the system-error ring (cnsim_syserr.cpp): the
// CN's own slot counter that INC_SYSTEM_ERROR_MESSAGE (opcode 7) hands out,
// 0 to length - 1 and round again, the length being the highest index of
// "cnerr" in the CN's definitions unless a control command sets it.
//
// Control commands (one line each, answered "ok ..." or "error ..."):
//   syserr length N   the ring length (0: from the definitions again)
//   syserr next N     the slot handed out next
//   syserr get        "ok next N length L"
//
// Never: hand out a slot at or above the length.
#pragma once

#include "cnsim_kras.h"

#include <string>

namespace cnsim {

u32 serveIncSystemErrorMessage(KrasCall& c);
bool syserrCommand(const std::string& line, std::string* answer);

}  // namespace cnsim
