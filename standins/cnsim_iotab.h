// The CN stand-in's I/O redirection table and its two services on channel 0:
// GET_NUM_IO (20: the u16 count) and GET_IO_INFO (21: the 44-byte entry of a
// u16 index). The table is read from the file given to cnsim --iotab with
// the library's own reader, judged as the CN judges it (a board on the ring,
// no channel): every entry on the hardware unless its option says SIM.
#pragma once

#include "cnsim_kras.h"

#include <string>

namespace cnsim {

// Loads the CN's table: 0, or the reader's code when the file cannot be read
// as a whole (4116). Bad lines are left out and reported on stderr.
u32 iotabLoad(const std::string& path);

u32 serveGetNumIo(KrasCall& c);
u32 serveGetIoInfo(KrasCall& c);

}  // namespace cnsim
