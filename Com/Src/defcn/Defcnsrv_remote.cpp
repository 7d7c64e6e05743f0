// Definitions from the CN: the CN's definition information (service 8: where
// its definition text lies, its length, the CN's area-0 and PLC image
// addresses and its free variable space), the reading of that text in chunks
// of remote memory into this process's reader, and the copy of the CN's
// definition files ("defcn*.*" of the CN's definition folder, service 41)
// into the local definition folder SYS/DEFCN.
//
// Callers: the definition installation with mode 2 (InitBoard of the first
// process on a channel type), CompareDefcn after a CN reset; once per
// start-up, in the start-up thread.
//
// Invariants:
//  1. The text taken from the CN is at most the reference copy's 200,000
//     bytes, its NUL included (a longer one is refused with 4107), and it is
//     never read past its announced length: a text with no NUL within it,
//     or a chunk that brings no bytes, ends the fetch with 4146.
//  2. A failed service 8 leaves all five values 0.
//  3. A file name from the CN is used only when it is a plain name (no '\',
//     '/', ':' and not "." or ".."): nothing is written outside SYS/DEFCN.
// Never: loop on a CN that sends nothing; copy a byte past the reader's buffer.
#include "Defcn.h"
#include "Defcnsrv_remote.h"
#include "Kras.h"
#include "MemPacket.h"
#include "Vars.h"

#include "QrEnv.h"

#include <cstdlib>
#include <cstring>
#include <string>

u32 defcnInfoFromReply(const u8* reply, u32 length, u32 out[5]) {
    const bool good = reply != nullptr && length >= 20;
    for (u32 i = 0; i < 5; ++i) out[i] = good ? getU32(reply + 4 * i) : 0;
    return good ? 0 : kErrInvalidDataLength;
}

u32 GetRemoteDefcnInfo(u32* textAddress, u32* textLength, u32* sharedAddress, u32* imageAddress,
                       u32* freeSpace) {
    u8 reply[20] = {};
    u32 got = 0;
    u32 values[5] = {};
    u32 e = RemoteService(GET_DEFCN_INFO, nullptr, 0, reply, sizeof reply, kServiceTimeoutMs, &got);
    if (e == 0) e = defcnInfoFromReply(reply, got < sizeof reply ? got : sizeof reply, values);
    if (e != 0) std::memset(values, 0, sizeof values);
    u32* out[5] = {textAddress, textLength, sharedAddress, imageAddress, freeSpace};
    for (u32 i = 0; i < 5; ++i)
        if (out[i]) *out[i] = values[i];
    return e;
}

u32 defcnFetchText(u32 address, u32 length, u32 chunk, DefcnChunkReader read, void* ctx, char* text,
                   u32* checkSum, int* lines) {
    if (length == 0) return kErrRemoteDefcnFileNotPresent;
    if (length > kDefcnBytes) return kErrTooManyDefinedResource;
    if (chunk == 0) chunk = 1;
    u8* t = reinterpret_cast<u8*>(text);
    u32 done = 0;
    bool ended = false;
    while (!ended && done < length) {
        const u32 ask = length - done < chunk ? length - done : chunk;
        u16 got = 0;
        if (u32 e = read(ctx, address + done, ask, t + done, &got)) return e;
        if (got == 0 || got > ask) return kErrRemoteDefcnFileNotPresent;
        ended = std::memchr(t + done, 0, got) != nullptr;
        done += got;
    }
    if (!ended) return kErrRemoteDefcnFileNotPresent;  // no NUL within the announced length
    const u32 n = static_cast<u32>(strnlen(text, length));
    std::memset(t + n, 0, length - n);  // nothing after the NUL is kept
    u32 sum = 0;
    int count = 0;
    for (u32 i = 0; i < n; ++i) {
        sum += static_cast<u32>(static_cast<i32>(static_cast<signed char>(t[i])));
        if (t[i] == '\n') ++count;
    }
    *checkSum = sum;
    *lines = count;
    return 0;
}

namespace {

u32 readRemoteChunk(void*, u32 address, u32 bytes, u8* out, u16* got) {
    return ReadRemoteMemString(address, bytes, out, got);
}

}  // namespace

u32 GetRemoteDefcn(u32* dwpSharedDataAddr, u32* dwpImageDataAddr, u32* dwpFreeSharedSpace) {
    u32 address = 0, length = 0, shared = 0, image = 0, freeSpace = 0;
    if (u32 e = GetRemoteDefcnInfo(&address, &length, &shared, &image, &freeSpace)) return e;
    if (length == 0) return kErrRemoteDefcnFileNotPresent;
    if (length > kDefcnBytes) return kErrTooManyDefinedResource;
    DefcnState& d = gDefcn;
    d.defcn_len = 0;
    try {
        std::vector<char>(length, 0).swap(d.text);
    } catch (...) {
        std::vector<char>().swap(d.text);
        return kErrInsufficientRamSpace;
    }
    u32 sum = 0;
    int lines = 0;
    if (u32 e = defcnFetchText(address, length, GetMaxRemoteMemoryAccessDataSize(), readRemoteChunk, nullptr,
                               d.text.data(), &sum, &lines))
        return e;
    d.dwDefcnCheckSum = sum;
    d.iMaxLine = lines;
    if (dwpSharedDataAddr) *dwpSharedDataAddr = shared;
    if (dwpImageDataAddr) *dwpImageDataAddr = image;
    if (dwpFreeSharedSpace) *dwpFreeSharedSpace = freeSpace;
    return 0;
}

bool defcnPlainName(const char* name) {
    if (name == nullptr || name[0] == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strpbrk(name, "\\/:") == nullptr;
}

u32 CopyRemoteDefcn() {
    char local[260] = {};
    if (ENVGetString("SYS", "DEFCN", local) != 0 || local[0] == 0) return kErrDefcnFileNotPresent;
    char cnFolder[261] = {};
    u32 got = 0;
    if (RemoteService(GET_DEFCN_PATH, nullptr, 0, cnFolder, 260, kServiceTimeoutMs, &got) != 0)
        return kErrDefcnFileNotPresent;
    cnFolder[got < 260 ? got : 260] = 0;
    if (cnFolder[0] == 0) return kErrDefcnFileNotPresent;
    std::string cn = cnFolder, pc = local;
    while (!cn.empty() && (cn.back() == '\\' || cn.back() == '/')) cn.pop_back();
    while (!pc.empty() && (pc.back() == '\\' || pc.back() == '/')) pc.pop_back();
    WIN32_FIND_DATAA fd{};
    const u32 h = HostFindFirstFile((cn + "\\defcn*.*").c_str(), &fd);
    if (h == 0xFFFFFFFFu) return kErrDefcnFileNotPresent;
    for (;;) {
        fd.cFileName[sizeof fd.cFileName - 1] = 0;
        if (!(fd.dwFileAttributes & 0x10) && defcnPlainName(fd.cFileName))
            HostFileReceive((cn + "\\" + fd.cFileName).c_str(), (pc + "\\" + fd.cFileName).c_str(), 0);
        fd = WIN32_FIND_DATAA{};
        if (!HostFindNextFile(h, &fd)) break;
    }
    HostFindClose(h);
    return 0;
}
