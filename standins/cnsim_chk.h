// The CN stand-in's save of its checksummed variables (service 38,
// SAVE_CHSUM_VARS; cnsim_chk.cpp): the CN verifies the CHKSUM ranges of its
// area-0 image against its "SHCHK" and writes them as "ChkData.bin", keeping
// the former save as "ChkDatb.bin", in its own COM/CHKDATA folder.
#pragma once

#include "cnsim_kras.h"

namespace cnsim {

// 0, 4098 (no CHKSUM variable or no definition), 4144 (the image disagrees
// with its checksum: nothing written), or the file codes of the save.
u32 serveSaveChecksum(KrasCall& c);

}  // namespace cnsim
