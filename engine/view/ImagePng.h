// ImagePng.h - the kit image driver "lidrvpng": a frame written as a PNG
// file (8-bit RGB, no interlace, default compression), through libpng.
//
// Who calls it: the kit's MwImageWriteToFile (engine/kit/KitView.cpp) for a
// screenshot the host asked as PNG; once per file, under the kit mutex.
// Never: write past the frame (width * height * 3 bytes, top row first) or
// leave libpng's state behind on an error.
#pragma once

#include "NxTypes.h"

#include <cstdio>

namespace ZemoKit {

// Writes the frame to the open stream; false when libpng failed (the stream
// may then hold part of a file).
bool encodePng(std::FILE* out, const u8* rgb, u32 width, u32 height);

}  // namespace ZemoKit
