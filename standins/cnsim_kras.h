// The CN stand-in's remote services on channel 0 (cnsim_kras.cpp): one
// dispatcher that decodes the service packet, looks its opcode up in
// kKrasOps and builds the reply (data, or the error flag with a u32 code),
// with scripted errors and delays per opcode and a transcript line per call.
//
// A module that answers an opcode (memory and ports, definitions, checksums,
// the I/O table, ...) defines its handler in its own file and adds one line
// to kKrasOps in cnsim_kras.cpp; nothing else.
//
// Never: answer past the request's capacity; read request data past length.
#pragma once

#include "cnsim.h"

#include <string>
#include <vector>

namespace cnsim {

// One service call: the request data (after OpCode and Flags) and the room
// for the reply data. The handler writes at most replyCapacity bytes to
// reply, sets *replyLength, and returns 0 or the error code the CN answers.
struct KrasCall {
    u8 opCode;
    const u8* request;
    u32 requestLength;
    u8* reply;
    u32 replyCapacity;
    u32 replyLength;
};

struct KrasOp {
    u8 opCode;
    const char* name;
    u32 (*serve)(KrasCall& c);
};
extern const KrasOp kKrasOps[];
extern const u32 kNumKrasOps;

// The channel-0 service of kServices.
u32 serveKras(Request& r);
// Control commands of the services ("krasfault ...", "krasset ...",
// "krasget ..."); false when the line is not one of them.
bool krasCommand(const std::string& line, std::string* answer);

// The pure part of serveKras: decodes the service packet in data (length
// bytes, capacity bytes of room) and builds the reply in place. 0 with
// *replyLength (OpCode and Flags included) and *code (0 or the error
// answered), *silent when nothing is to be sent; 1 when the room is too small
// for any reply.
u32 krasDecode(u8* data, u32 length, u32 capacity, u32* replyLength, u32* code, bool* silent);
// The name of an opcode of kKrasOps, "?" for another.
const char* krasOpName(u8 op);
// cnsim's main loop, every few ms: starts and ends the silence of a reset.
void krasTick(Cn& cn);
// The transcript: one line per call, into a file (empty: none) and kept in
// memory (tests in-process).
void krasSetTranscript(const std::string& path);
std::vector<std::string> krasTranscript();
// The CN's service state back to its start values, faults and transcript
// lines cleared (tests in-process).
void krasReset();

}  // namespace cnsim
