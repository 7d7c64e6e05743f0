// libFuzzer target of the remote file system and flash clients' reply checks.
// A scripted link answers every request with the fuzz input as the reply
// payload; each Host and K call then runs against it and must end with a
// code, never write past its outputs, and give every packet back.
#include "ChanInternal.h"
#include "CnPeer.h"
#include "SrvFt.h"
#include "SrvPFlsh.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<u8> gReply;
std::string gRoot;

// The CN of the run: every open and close acknowledged, every request
// answered with the input as its reply payload, nothing recorded.
struct Peer final : nxtest::CnPeer {
    Peer() {
        keep = false;
        override = [](const nxtest::PeerRequest&, bool*) { return std::optional<std::vector<u8>>(gReply); };
    }
};

Peer gPeer;

bool init() {
    char dir[] = "/tmp/rfsreplyXXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    ::setenv("NX_NS", ("rfsfz" + std::to_string(::getpid())).c_str(), 1);
    ::setenv("NX_ROOT", dir, 1);
    ::setenv("NX_INI", (std::string(dir) + "/none.ini").c_str(), 1);
    if (!NxProcessAttach() || nxChannelsStartUp(0) != 0) std::abort();
    setDataLinkSeam(&gPeer);
    gProc.PrivateCOM_ComunicationChannel = 7;
    gProc.PRam->hPortRemoteFileSystem = kNoChannel;
    gProc.PRam->hPortProgFlash = kNoChannel;
    if (InstallRemoteFileSystem() != 0 || InstallKProgFlash() != 0) std::abort();
    setRemoteFsTimeoutMs(1000);
    setFlashTimeoutMs(1000);
    gRoot = dir;
    // The run ends cleanly: the library's threads stopped, nothing left in /dev/shm or /tmp.
    std::atexit([] {
        gProc.PrivateCOM_ComunicationChannel = 0;
        setDataLinkSeam(nullptr);
        TerminateChannels();
        NxProcessDetach();
        std::error_code ec;
        std::filesystem::remove_all(gRoot, ec);
    });
    return true;
}

template <class T>
struct Fenced {
    T value{};
    u8 fence[16];
    Fenced() { std::memset(fence, 0x77, sizeof fence); }
    void check() const {
        for (u8 b : fence)
            if (b != 0x77) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static bool ready = init();
    (void)ready;
    gReply.assign(data, data + (size > kMaxPacketPayload ? kMaxPacketPayload : size));
    const u8 op = size > 0 ? data[0] : 0;
    Fenced<WIN32_FIND_DATAA> fd;
    Fenced<char[64]> text;
    Fenced<FILETIME[3]> t;
    Fenced<u8[1000]> buf;
    u32 a = 0, b = 0, c = 0, d = 0;
    char* part = nullptr;
    switch (op % 12) {
    case 0: HostFindFirstFile("C:\\*", &fd.value); break;
    case 1: HostFindNextFile(1, &fd.value); break;
    case 2: HostReFindFile("C:\\*", "x", &fd.value); break;
    case 3: HostGetCurrentDirectory(64, text.value); break;
    case 4:
        HostGetFullPathName("x", 64, text.value, &part);
        if (part && (part < text.value || part >= text.value + 64)) std::abort();
        break;
    case 5: HostGetFileTime(1, &t.value[0], &t.value[1], &t.value[2]); break;
    case 6: HostReadFile(1, buf.value, 1000, &a, nullptr); break;
    case 7: HostGetDiskFreeSpace("C:\\", &a, &b, &c, &d); break;
    case 8: HostGetFileSize(1, &a); break;
    case 9: KReadFlashMemory(0, buf.value, 1000); break;
    case 10: {
        Fenced<KB_SIMMData> m;
        KGetSIMMInfoEx(0, &m.value);
        m.check();
        break;
    }
    default: KGetFlashLastError(&a); break;
    }
    fd.check();
    text.check();
    t.check();
    buf.check();
    if (poolReport().nPackets != kNumPackets) std::abort();
    return 0;
}
