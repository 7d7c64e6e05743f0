// The CN stand-in's definition services (cnsim_defcn.cpp): GET_DEFCN_INFO
// (opcode 8: where the CN's definition text lies in its memory, its length
// with the NUL, the CN's area-0 and PLC image addresses, its free variable
// space) and GET_DEFCN_PATH (opcode 41: the CN's definition folder on its
// file system). The text lives in the memory image (cnsim_mem.h), in a range
// of its own after area 0, and is read by the library with remote memory.
//
// Control commands (one line each, answered "ok" or "error ..."):
//   defcn text FILE    the CN's text becomes FILE's (area 0 is unchanged)
//   defcn length N     service 8 announces N bytes whatever the text (0 too)
//   defcn noterm       the text is held without its NUL (length = its bytes)
//   defcn path TEXT    the folder service 41 answers (default "C:\DEFCN")
//   defcn reset        back to the loaded text, its length and the default path
// Short or empty chunks of the text are made with "memfault short BYTES [N]".
//
// Never: announce a text that is not in the image unless told to.
#pragma once

#include "cnsim_kras.h"

#include <string>

namespace cnsim {

constexpr u32 kCnImageAddress = 0x00100000;  // announced, not served
constexpr const char* kCnDefcnPath = "C:\\DEFCN";

// Sizes area 0 from a definition file (at base) and places its preprocessed
// text in the image: 0 or the reader's or compiler's code.
u32 defcnSimLoad(const std::string& path, u32 base);
// Places a text (its NUL added) as the CN's text (tests).
void defcnSimSetText(const std::string& text);
u32 serveDefcnInfo(KrasCall& c);
u32 serveDefcnPath(KrasCall& c);
bool defcnCommand(const std::string& line, std::string* answer);

}  // namespace cnsim
