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
// Control commands of the services ("krasfault ...", "reset ..."); false
// when the line is not one of them.
bool krasCommand(const std::string& line, std::string* answer);

}  // namespace cnsim
