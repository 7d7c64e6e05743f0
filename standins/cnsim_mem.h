// The CN stand-in's memory (cnsim_mem.cpp): a memory image holding the CN's
// shared area 0 at a base address of its own, sized from a definition file
// compiled with the project's compiler, and the memory service on channels 41
// to 59 that answers remote memory requests on it (the library's one server
// core), with fault injection per request.
//
// Control commands (one line each, answered "ok" or "error ..."):
//   memfault error CODE [N] | memfault oversize BYTES [N] | memfault nak [N]
//   memfault delay MS [N] | memfault short BYTES [N] | memfault drop [N] |
//   memfault resync [N] | memfault clear
// "short" answers a read with only BYTES of data (whole elements) and a
// DataSize that says so (0 bytes: DataSize 0).
// For error, oversize, nak, delay and short, N is how many memory requests the fault
// hits (default 1, 0 = all). For drop and resync, N names one request: the
// Nth memory request from now (default 1, the next) gets no reply; with
// resync the link is also resynchronised (cnsim's main loop takes the
// request with memTakeResync), so the client sees its channel reset in the
// middle of a chunked transfer and sends the chunk again.
// "oversize" answers a read with BYTES more data than asked and a DataSize
// that claims them.
// Never: touch memory outside the image; answer past a request's capacity;
// store a checksummed value without adjusting the stored checksum.
#pragma once

#include "cnsim.h"

#include <string>

namespace cnsim {

constexpr u32 kMemDefaultBase = 0x00200000;
constexpr u32 kMemDefaultBytes = 0x10000;
constexpr u32 kMemTextGap = 0x100;  // from area 0's end (16-aligned) to a placed text

// The image: bytes bytes at base, zeroed.
void memSetImage(u32 base, u32 bytes);
// Sizes the image from a definition file: 0 or the compiler's code.
u32 memImageFromDefcn(const std::string& path, u32 base);
u32 memBase();
// Places bytes in a range of their own after area 0 (replacing any text
// placed before; memSetImage removes it) and returns their address. The
// memory service reads it like area 0; memBytes and memReset leave it alone.
u32 memPlaceText(const void* data, u32 bytes);
u32 memBytes();
// Copies out of or into the image (tests); false outside it.
bool memPeek(u32 address, void* out, u32 bytes);
bool memPoke(u32 address, const void* data, u32 bytes);
void memReset();  // faults off, image zeroed
// The CN's stored checksum: the address of its "SHCHK" in the image (0: none).
// Every write served whose type has RETAIN and CHKSUM keeps it up to date, as
// the library keeps its own on a local write.
void memSetChecksumAt(u32 address);
// One write of count elements of size bytes with a register type, as a
// remote write is served (the checksum kept): 0 or the server's code.
u32 memWrite(u32 address, const void* data, u32 count, u32 size, u16 memType);
u32 serveMem(Request& r);
// True once after a "memfault resync" request was served: the link must resync.
bool memTakeResync();
bool memCommand(const std::string& line, std::string* answer);

}  // namespace cnsim
