// One request on an open client channel to the CN stand-in's echo service and
// its answer, checked byte for byte.
//
// Callers: the end-to-end channel and link-fault tests.
#pragma once

#include "ChanInternal.h"
#include "NxCom3x.h"

#include <gtest/gtest.h>

namespace nxtest {

// Sends n bytes (a pattern of seed) on the channel and expects them back
// within timeoutMs.
inline void echoOnChannel(u32 handle, u32 n, u8 seed, u32 timeoutMs = 5000) {
    u8* p = nullptr;
    ASSERT_EQ(0u, pend_free_packet(&p, timeoutMs, 0));
    for (u32 i = 0; i < n; ++i) p[i] = static_cast<u8>(seed + i * 7);
    ASSERT_EQ(0u, SendToChannel(handle, p, n));
    u8* q = nullptr;
    u32 len = 0;
    ASSERT_EQ(0u, PendFromChannel(handle, &q, &len, timeoutMs));
    bool same = len == n;
    for (u32 i = 0; same && i < n; ++i) same = q[i] == static_cast<u8>(seed + i * 7);
    release_packet(q);
    EXPECT_TRUE(same) << "the echo of " << n << " bytes differs (" << len << " came back)";
}

// The same request and answer without failing the test: 0 for the whole
// echo, the channel's code, or 4183 ("port not ready") for an answer that
// differs.
inline u32 tryEchoOnChannel(u32 handle, u32 n, u8 seed, u32 timeoutMs = 5000) {
    u8* p = nullptr;
    if (u32 e = pend_free_packet(&p, timeoutMs, 0)) return e;
    for (u32 i = 0; i < n; ++i) p[i] = static_cast<u8>(seed + i * 7);
    if (u32 e = SendToChannel(handle, p, n)) return e;
    u8* q = nullptr;
    u32 len = 0;
    if (u32 e = PendFromChannel(handle, &q, &len, timeoutMs)) return e;
    bool same = len == n;
    for (u32 i = 0; same && i < n; ++i) same = q[i] == static_cast<u8>(seed + i * 7);
    release_packet(q);
    return same ? 0 : kErrPortNotReady;
}

}  // namespace nxtest
