// A private packet pool for a second engine in one process (the CN's side of
// the link in tests and in the CN stand-in): an s_ram of its own on the heap,
// whose 800 packets form a free list through their next links, guarded by a
// recursive mutex that also serves as that engine's lock.
//
// Callers: the peer engine, per frame. Never: touch the shared area; accept a
// release of a packet that is already free (counted and refused instead).
#include "DataLink.h"

#include <cstring>

namespace {

constexpr u32 kBufOffset = offsetof(s_ram, packet_buf);
constexpr u8 kFree = 0x46;
constexpr u8 kOwned = 0x4F;

u32 offsetOfIndex(u32 k) { return kBufOffset + k * static_cast<u32>(sizeof(s_packet)); }

}  // namespace

DlLocalPool::DlLocalPool() : ram_(new s_ram{}) { reset(); }

void DlLocalPool::reset() {
    std::lock_guard<std::recursive_mutex> g(m_);
    std::memset(&ram_->sDataLinkInfo, 0, sizeof ram_->sDataLinkInfo);
    freeHead_ = 0;
    badReleases_ = 0;
    for (u32 k = kNumPackets; k-- > 0;) {
        s_packet& p = ram_->packet_buf[k];
        p.next = freeHead_;
        p.reserved[0] = kFree;
        freeHead_ = offsetOfIndex(k);
    }
    nFree_ = kNumPackets;
}

DlLocalPool::~DlLocalPool() = default;

u32 DlLocalPool::take() {
    std::lock_guard<std::recursive_mutex> g(m_);
    if (freeHead_ == 0) return 0;
    const u32 off = freeHead_;
    s_packet& p = ram_->packet_buf[(off - kBufOffset) / sizeof(s_packet)];
    freeHead_ = p.next;
    p.next = 0;
    p.reserved[0] = kOwned;
    --nFree_;
    return off;
}

void DlLocalPool::release(u32 off) {
    std::lock_guard<std::recursive_mutex> g(m_);
    if (off < kBufOffset || (off - kBufOffset) % sizeof(s_packet) != 0 ||
        (off - kBufOffset) / sizeof(s_packet) >= kNumPackets) {
        ++badReleases_;
        return;
    }
    s_packet& p = ram_->packet_buf[(off - kBufOffset) / sizeof(s_packet)];
    if (p.reserved[0] != kOwned) {
        ++badReleases_;
        return;
    }
    p.reserved[0] = kFree;
    p.next = freeHead_;
    freeHead_ = off;
    ++nFree_;
}

u32 DlLocalPool::freeCount() {
    std::lock_guard<std::recursive_mutex> g(m_);
    return nFree_;
}
