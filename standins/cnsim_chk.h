// The CN stand-in's retained (CHKSUM) variables (cnsim_chk.cpp): the CN keeps
// the checksum of its area-0 image in its "SHCHK", saves the CHKSUM ranges as
// "ChkData.bin" (service 38, SAVE_CHSUM_VARS), keeping the former save as
// "ChkDatb.bin", in its own COM/CHKDATA folder, and loads them back when it
// starts, as the library does for a process without battery RAM:
//   "ChkData.bin" when it verifies, else "ChkDatb.bin" when it verifies,
//   else (a file is there but neither verifies) the data of the first whole
//   file are kept as they are, "PLCFLAGS" bit 0x2000 is set and "ShFault"
//   raised by one; with neither file the zeroed data and the reset checksum
//   stand (a first start).
#pragma once

#include "Defcn.h"
#include "Shrdchk.h"
#include "cnsim_kras.h"

#include <string>

namespace cnsim {

// At start, after the definition file sized the image: "SHCHK" (when it
// exists) becomes the image's stored checksum with the reset value, then the
// files are loaded as above. The outcome as a short text for the CN's log
// ("first start", "ChkData.bin", "ChkDatb.bin", "ChkData.bin unverified",
// "ChkDatb.bin unverified", "none verified", or "no checksummed variable").
std::string chkSimStart();
// The same over two file images already read (readCode 0 and the bytes, or
// the read's code): a file is taken only when it holds every range whole;
// bytes past the ranges are ignored.
std::string chkSimLoad(const chkfile::StartFile& a, const chkfile::StartFile& b);
// The most read of a checksum file at start: the CN's image can hold no more.
constexpr u64 kChkFileLimit = 4 + kDefcnVarsSizeBytes;

// 0, 4098 (no CHKSUM variable or no definition), 4144 (the image disagrees
// with its checksum: nothing written, "PLCFLAGS" bit 0x4000 set), or the file
// codes of the save.
u32 serveSaveChecksum(KrasCall& c);

}  // namespace cnsim
