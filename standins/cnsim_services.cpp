// The CN stand-in's services: one table entry per service, by channel. The
// channel layer (cnsim_link.cpp) calls the entry of the channel a ch_data
// arrived on and sends back what it leaves in the request's buffer.
//
// Callers: the CN's data-link server thread, once per request.
// Never: write past the request's capacity.
#include "cnsim.h"
#include "cnsim_fs.h"
#include "cnsim_kras.h"
#include "cnsim_mem.h"

namespace cnsim {

namespace {

// Echo: the request comes back as it was.
u32 serveEcho(Request& r) { return r.length <= r.capacity ? r.length : kNoReply; }

}  // namespace

const Service kServices[] = {
    {"services", 0, 0, serveKras},
    {"echo", kEchoChannel, kEchoChannel, serveEcho},
    {"echo", kEchoFirstMany, kEchoLastMany, serveEcho},
    {"file system", 1, 1, serveFs},
    {"flash", 5, 5, serveFlash},
    {"memory", 41, 59, serveMem},
};
const u32 kNumServices = sizeof kServices / sizeof kServices[0];

const Service* serviceFor(u32 channel) {
    for (const Service& s : kServices)
        if (channel >= s.firstChannel && channel <= s.lastChannel) return &s;
    return nullptr;
}

}  // namespace cnsim
