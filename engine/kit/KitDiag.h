// KitDiag.h - the reader of the kit's diagnostic-messages file.
//
// Who calls it: MwTranslateDiagnosticInitialise (once per kit start) and the
// tests. Pure: no kit state, no lock.
//
// File format: 8-bit text; each line is read into a buffer of
// kDiagLineBufferBytes (511 characters and the terminator). A message line
// begins with its number in decimal (leading zeros allowed), then blanks
// (spaces only), then the text up to and including the line end.
// Rules of the look-up:
//  1. The whole digit run is the number: "10 x" is message 10, never 1.
//  2. Only the first buffer of a physical line can be a message line: the rest
//     of a line longer than the buffer never passes for a line of its own.
//  3. The first matching line in file order wins; a "\r\n" ending reads as "\n".
#pragma once

#include "NxTypes.h"

#include <string>
#include <string_view>

namespace ZemoKit {

constexpr u32 kDiagLineBufferBytes = 512;

// Finds message `number` in the file's text; false when no line has it.
bool kitDiagFindMessage(std::string_view fileText, u32 number, std::string* text);

}  // namespace ZemoKit
