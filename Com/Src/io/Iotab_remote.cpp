// The table queries that a process connected to the CN sends there (the CN's
// table is the truth): the count of entries (GET_NUM_IO) and each entry
// (GET_IO_INFO), with the local table's hardware flag laid over a matching
// entry; and their local answers.
//
// Callers: programs and the PLC runtime, at start-up; any thread.
// Never: write more than 2,048 entries to the caller's array, whatever count
// the CN reports; hand on a CN name that is not terminated.
#include "Iotab.h"
#include "Edge.h"
#include "Kras.h"

#include <cstring>

namespace {

bool remote() { return gProc.PrivateCOM_ComunicationChannel != 0; }

// The CN's count of entries, at most 2,048.
u32 remoteCount(u16* count) {
    u8 reply[2] = {};
    u32 length = 0;
    if (u32 e = RemoteService(GET_NUM_IO, nullptr, 0, reply, sizeof reply, kServiceTimeoutMs, &length)) return e;
    if (length < sizeof reply) return kErrInvalidData;
    const u16 n = getU16(reply);
    *count = n > kMaxIos ? static_cast<u16>(kMaxIos) : n;
    return 0;
}

// Entry i of the CN's table.
u32 remoteEntry(u16 i, s_io_user_tab* out) {
    u8 request[2];
    putU16(request, i);
    s_io_user_tab e{};
    u32 length = 0;
    if (u32 err = RemoteService(GET_IO_INFO, request, sizeof request, &e, sizeof e, kServiceTimeoutMs, &length))
        return err;
    if (length < sizeof e) return kErrInvalidData;
    e.user_name[kIoNameChars - 1] = 0;
    *out = e;
    return 0;
}

}  // namespace

NXAPI uint32_t GetDefinedIONumber(uint16_t* pwNumIO) {
    return edgeCode([&]() -> uint32_t {
        try {
            u16 n = 0;
            if (remote()) {
                if (u32 e = remoteCount(&n)) return e;
            } else {
                n = io_in_redir_tab;
            }
            if (pwNumIO) *pwNumIO = n;
            return 0;
        } catch (...) {
            return kErrComGenError;
        }
    });
}

NXAPI uint32_t GetIORedirInfo(s_io_user_tab* pIOUserTab) {
    return edgeCode([&]() -> uint32_t {
        try {
            if (!remote()) {
                if (io_int_tab == nullptr) return kErrRedirTabNotPresent;
                if (pIOUserTab && io_in_redir_tab)
                    std::memcpy(pIOUserTab, io_int_tab, io_in_redir_tab * sizeof(s_io_user_tab));
                return 0;
            }
            u16 n = 0;
            if (u32 e = remoteCount(&n)) return e;
            if (pIOUserTab == nullptr) return 0;
            for (u16 i = 0; i < n; ++i) {
                if (u32 e = remoteEntry(i, &pIOUserTab[i])) return e;
                // This process's own check found the word on the hardware: say so.
                if (io_int_tab && i < io_in_redir_tab && CmpIOInfo(io_int_tab[i], pIOUserTab[i]) && io_int_tab[i].HwPresent)
                    pIOUserTab[i].HwPresent = io_int_tab[i].HwPresent;
            }
            return 0;
        } catch (...) {
            return kErrComGenError;
        }
    });
}

NXAPI uint32_t GetRemoteNumIO(uint16_t* pwNumIO) {
    return edgeCode([&]() -> uint32_t {
        return GetDefinedIONumber(pwNumIO);
    });
}
NXAPI uint32_t GetRemoteIORedir(s_io_user_tab* pIOUserTab) {
    return edgeCode([&]() -> uint32_t {
        return GetIORedirInfo(pIOUserTab);
    });
}
