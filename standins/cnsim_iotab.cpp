// The CN stand-in's I/O table services: the count of its entries and each
// entry by index, from the table cnsim --iotab loaded at start.
//
// Callers: cnsim's main (iotabLoad, once), the channel-0 dispatcher (the two
// services, one request at a time per link).
// Never: read request data past its length; answer an index past the table;
// write past the reply's capacity.
#include "cnsim_iotab.h"

#include "Iotab.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace cnsim {

namespace {

std::mutex gTableMutex;
std::vector<s_io_user_tab> gTable;  // the CN's table; empty without --iotab

}  // namespace

u32 iotabLoad(const std::string& path) {
    IoReadOptions o;
    o.maxIos = 2048;
    o.lrbId = 3;
    o.hasChannel = false;
    IoReadResult r;
    read_redirtab_file(path.c_str(), o, &r);
    for (const IoLineError& e : r.errors)
        std::fprintf(stderr, "cnsim: %s:%u: I/O table error %u\n", path.c_str(), e.realLine, e.code);
    if (r.aborted) return r.code;
    std::lock_guard<std::mutex> lock(gTableMutex);
    gTable = std::move(r.entries);
    return 0;
}

u32 serveGetNumIo(KrasCall& c) {
    if (c.replyCapacity < 2) return kErrInvalidData;
    std::lock_guard<std::mutex> lock(gTableMutex);
    putU16(c.reply, static_cast<u16>(gTable.size()));
    c.replyLength = 2;
    return 0;
}

u32 serveGetIoInfo(KrasCall& c) {
    if (c.requestLength < 2) return kErrInvalidData;
    if (c.replyCapacity < sizeof(s_io_user_tab)) return kErrInvalidData;
    const u16 i = getU16(c.request);
    std::lock_guard<std::mutex> lock(gTableMutex);
    if (i >= gTable.size()) return kErrResNotFound;
    std::memcpy(c.reply, &gTable[i], sizeof(s_io_user_tab));
    c.replyLength = sizeof(s_io_user_tab);
    return 0;
}

}  // namespace cnsim
