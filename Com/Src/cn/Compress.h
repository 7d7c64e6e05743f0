// The run-length coder of the file-system and flash services: one coding for
// requests and replies in both directions, used by the library's clients
// (SrvFt*.cpp, SrvPFlsh.cpp) and by the CN stand-in's services.
//
// Coded form: a sequence of records, each opened by a signed count byte c.
//   c = 1..127      a run: one byte b follows, standing for c copies of b
//   c = -1..-128    |c| literal bytes follow (the encoder writes -1..-127)
//   c = 0           never written; the decoder stops there (malformed)
// The encoder writes runs of 2 to 127 equal bytes; its output is never more
// than twice its input (kRleWorstCase), so a buffer of that size always holds
// the whole coding.
//
// Callers: every request with data, every coded reply (hundreds per second
// during a file transfer). Working state lives in the caller's buffers, so
// the coder holds no lock and may run in any thread.
// Never: write past either limit; read past the input.
#pragma once

#include "NxTypes.h"

// Bytes the coding of n input bytes may need at most.
constexpr u32 kRleWorstCase(u32 n) { return 2 * n; }

struct RleResult {
    u32 written = 0;        // bytes written to the output
    u32 consumed = 0;       // input bytes taken
    bool complete = false;  // the whole input was taken (and, decoding, well formed)
    bool malformed = false; // decoding: a zero count or a record cut short
};

// Encodes in[0..inLen) into out[0..outLimit). Stops before a record that
// would pass the limit (complete false: the coding is then truncated and
// must not be sent).
RleResult rleEncode(const u8* in, u32 inLen, u8* out, u32 outLimit);
// Decodes in[0..inLen) into out[0..outLimit), stopping at either limit, at
// a zero count or at a record cut short by the end of the input.
RleResult rleDecode(const u8* in, u32 inLen, u8* out, u32 outLimit);

// The coder's two entry points under their system names: the bytes written.
u32 CompressBuffer(const u8* in, u32 inLen, u8* out, u32 outLimit);
u32 DeCompressBuffer(const u8* in, u32 inLen, u8* out, u32 outLimit);

// Request and reply data of one service packet: code `data` when the coding
// is complete, not empty and shorter; *coded tells which form is in out.
// out must hold kRleWorstCase(len) bytes. The length of what is in out.
u32 rleChooseForm(const u8* data, u32 len, u8* out, bool* coded);
