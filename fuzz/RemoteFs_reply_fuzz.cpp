// libFuzzer target of the remote file system and flash clients' reply checks.
// A scripted link answers every request with the fuzz input as the reply
// payload; each Host and K call then runs against it and must end with a
// code, never write past its outputs, and give every packet back.
#include "SrvFt.h"
#include "SrvPFlsh.h"
#include "support/ScriptedCn.h"

#include <cstdlib>
#include <cstring>

namespace {

using fuzzcn::Fenced;

bool init() {
    fuzzcn::start("rfsreply");
    gProc.PRam->hPortRemoteFileSystem = kNoChannel;
    gProc.PRam->hPortProgFlash = kNoChannel;
    if (InstallRemoteFileSystem() != 0 || InstallKProgFlash() != 0) std::abort();
    setRemoteFsTimeoutMs(1000);
    setFlashTimeoutMs(1000);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static bool ready = init();
    (void)ready;
    fuzzcn::setReply(data, size);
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
    fuzzcn::checkPoolWhole();
    return 0;
}
