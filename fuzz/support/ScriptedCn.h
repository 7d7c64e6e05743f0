// What the fuzz targets of the CN's answers share: the library attached in a
// namespace and root folder of the run's own, its channels started, and a
// remote link whose CN is the in-process peer (tests/support/CnPeer.h): opens,
// closes and time-outs acknowledged, every data request answered with the
// run's reply (set per input), nothing recorded. At exit the link is taken
// away, the library's threads stop, and the namespace and the root go.
//
// Callers: the reply fuzz targets (remote files and flash, the services'
// replies, the channel commands, directory receive).
#pragma once

#include "ChanInternal.h"
#include "CnPeer.h"
#include "FuzzRoot.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace fuzzcn {

// The reply payload of every data request (at most one packet).
inline std::vector<u8>& reply() {
    static std::vector<u8> r;
    return r;
}
inline void setReply(const u8* data, size_t size) {
    reply().assign(data, data + (size > kMaxPacketPayload ? kMaxPacketPayload : size));
}

// The root folder of the run.
inline std::string& root() {
    static std::string r;
    return r;
}

// Replies by request instead: the n-th data request since setReplies gets
// the n-th reply, every later one an empty reply.
inline std::vector<std::vector<u8>>& replies() {
    static std::vector<std::vector<u8>> r;
    return r;
}
inline bool& byRequest() {
    static bool b = false;
    return b;
}

struct Peer final : nxtest::CnPeer {
    Peer() {
        keep = false;
        override = [](const nxtest::PeerRequest& r, bool*) {
            if (!byRequest()) return std::optional<std::vector<u8>>(reply());
            const auto& list = replies();
            return std::optional<std::vector<u8>>(r.n >= 1 && r.n <= list.size() ? list[r.n - 1]
                                                                                : std::vector<u8>());
        };
    }
};

inline Peer& peer() {
    static Peer p;
    return p;
}

// Cuts the input into replies, each a u16 length (little-endian, at most one
// packet's payload) and its bytes, and answers by request from now on.
inline void setReplies(const u8* data, size_t size);

// Attaches the library behind the peer (once per run); aborts when it cannot.
inline void start(const char* tag) {
    const std::string dir = fuzzroot::make(tag);
    root() = dir;
    ::setenv("NX_NS", (tag + std::to_string(::getpid())).c_str(), 1);
    ::setenv("NX_ROOT", dir.c_str(), 1);
    ::setenv("NX_INI", (dir + "/none.ini").c_str(), 1);
    // The link is there before the channels start: the communication
    // channels are the CN's to serve, as in a process connected to one.
    if (!NxProcessAttach()) std::abort();
    setDataLinkSeam(&peer());
    gProc.PrivateCOM_ComunicationChannel = 7;
    if (nxChannelsStartUp(0) != 0) std::abort();
    std::atexit([] {
        gProc.PrivateCOM_ComunicationChannel = 0;
        setDataLinkSeam(nullptr);
        TerminateChannels();
        NxProcessDetach();
        fuzzroot::remove();
    });
}

// A value with a fence behind it: any write past the value is found.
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

// Every packet is back in the pool.
inline void checkPoolWhole() {
    if (poolReport().nPackets != kNumPackets) std::abort();
}

inline void setReplies(const u8* data, size_t size) {
    auto& list = replies();
    list.clear();
    for (size_t at = 0; at + 2 <= size;) {
        size_t n = (data[at] | data[at + 1] << 8) % (kMaxPacketPayload + 1);
        at += 2;
        if (n > size - at) n = size - at;
        list.emplace_back(data + at, data + at + n);
        at += n;
    }
    byRequest() = true;
    peer().clear();
}

}  // namespace fuzzcn
