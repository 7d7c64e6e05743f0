// libFuzzer target of the CN stand-in's file-system and flash services: any
// request payload (flag bit 0 of the first byte picks the service) is answered
// within the request's capacity and never touches a file outside the sandbox
// (the sandbox is the run's own folder, FuzzRoot.h; nothing else is written).
#include "cnsim_fs.h"
#include "support/FuzzRoot.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

bool init() {
    cnsim::fsSetRoot(fuzzroot::make("rfsfuzz") + "/cn");
    cnsim::flashSetImageFile("");
    std::atexit([] {
        cnsim::fsReset();
        fuzzroot::remove();
    });
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static bool ready = init();
    (void)ready;
    if (size < 2) return 0;
    const bool flash = data[0] & 1;
    const u32 capacity = 12 + data[1] % 984;
    std::vector<u8> buf(kMaxPacketPayload + 32, 0x5A);
    const u32 n = static_cast<u32>(size - 2 > kMaxPacketPayload ? kMaxPacketPayload : size - 2);
    std::memcpy(buf.data(), data + 2, n);
    cnsim::Request r{flash ? 5u : 1u, buf.data(), n, capacity};
    const u32 len = flash ? cnsim::serveFlash(r) : cnsim::serveFs(r);
    if (len != cnsim::kNoReply && len > capacity) std::abort();
    for (u32 i = kMaxPacketPayload; i < buf.size(); ++i)
        if (buf[i] != 0x5A) std::abort();
    return 0;
}
