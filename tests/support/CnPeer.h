// The CN inside the test process: a data-link seam that takes every packet
// the library puts on its link, records it, acknowledges channel opens,
// closes and time-outs, and answers data with what the test scripts or a
// service gives (for example the CN stand-in's services, CnServices.h),
// delivering each reply to the client's channel as the data link delivers a
// received frame. Hooks: replace a reply or keep silent, reset the link under
// the n-th request, refuse a request, hold replies back until released.
// Polled or threaded.
//
// Callers: the channel, remote-service, remote-file, flash, remote-memory,
// I/O-table, key and checksum tests and the reply fuzz targets, one peer per
// case or run. Never: keep a packet it was given (each goes back to the pool
// at once).
#pragma once

#include "ChanInternal.h"
#include "DataLinkSeam.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace nxtest {

// One packet the library sent to the CN.
struct PeerRequest {
    u32 channel;
    u8 cmd;
    std::vector<u8> payload;
    u32 tick;
    u32 n;  // data packets: the number since the last clear (1-based); 0 for channel commands
};

class CnPeer : public DataLinkSeam {
public:
    // A service's answers besides a reply length (the CN stand-in's values).
    static constexpr u32 kNoReply = 0xFFFFFFFFu;    // answered with ch_nack
    static constexpr u32 kDropReply = 0xFFFFFFFEu;  // no answer at all
    // Turns a request payload (data[0..length)) into its reply in place
    // (capacity bytes); the reply length, kNoReply or kDropReply.
    using Service = std::function<u32(u32 channel, u8* data, u32 length, u32 capacity)>;
    // A reply payload to send instead of the service's, or nothing (the
    // service answers); *silent set: no reply at all.
    using Override = std::function<std::optional<std::vector<u8>>(const PeerRequest&, bool* silent)>;

    Service serve;      // none: every data packet is answered with ch_nack
    Override override;
    bool polledMode = false;
    u32 maxData = kMaxPacketPayload;
    u32 ver = 3;
    bool keep = true;          // record the packets (a fuzz run keeps none)
    u32 resetOnRequest = 0;    // the link is reset when this data request arrives (1-based)
    bool resetAll = true;      // that reset marks every channel, else the request's channel only
    u32 resetLeft = 0;         // the request's channel is reset under this many next data requests
    u32 refuseAt = 0;          // this data request is refused (out of queue space)
    bool hold = false;         // replies (each with its transmit credit) are kept until release()
    std::atomic<u32> opens{0};
    std::atomic<u32> steps{0};

    bool ready() override { return true; }
    bool polled() override { return polledMode; }
    u32 step() override {
        ++steps;
        onStep();
        return 0;
    }
    u32 allocTxQueue(u32, u32, u32* unacked) override {
        if (unacked) *unacked = 0;
        return 0;
    }
    u32 version() override { return ver; }
    u32 maxDataSize() override { return maxData; }
    u32 queueTx(u32 channel, u8* h) override {
        PeerRequest r{channel, packetCommand(h), {h, h + payloadLength(h)}, Win::tickCount(), 0};
        release_packet(h);
        {
            std::lock_guard<std::mutex> g(m_);
            if (r.cmd == ch_data) r.n = ++nData_;
            if (keep) seen_.push_back(r);
        }
        return onPacket(r);
    }

    // A packet from the CN to the client's channel (nothing when the pool is empty).
    static void deliver(u32 channel, u8 cmd, const u8* payload, u32 bytes) {
        GlobalLock g;
        u8* h = nullptr;
        if (accept_free_packet(&h, 0) != 0) return;
        putU16(h - 4, static_cast<u16>(bytes + 4));
        packetPort(h) = static_cast<u8>(channel);
        packetCommand(h) = cmd;
        if (bytes != 0) std::memcpy(h, payload, bytes);
        SendToClientChannel(h, Win::tickCount());
    }
    static void deliver(u32 channel, u8 cmd, const std::vector<u8>& payload = {}) {
        deliver(channel, cmd, payload.data(), static_cast<u32>(payload.size()));
    }
    // A packet from the CN that no request asked for (a late reply).
    static void inject(u32 channel, const std::vector<u8>& payload) { deliver(channel, ch_data, payload); }

    // The answers to every open, close, time-out and data packet.
    u32 answer(const PeerRequest& r) {
        switch (r.cmd) {
        case ch_open:
            ++opens;
            deliver(r.channel, ch_op_ack);
            return 0;
        case ch_close: deliver(r.channel, ch_cl_ack); return 0;
        case ch_settmo: deliver(r.channel, ch_ack); return 0;
        case ch_data: return answerData(r);
        default: return 0;
        }
    }

    // Every packet recorded since the last clear, in order.
    std::vector<PeerRequest> packets() {
        std::lock_guard<std::mutex> g(m_);
        return seen_;
    }
    // The data packets recorded on one channel, or on every channel.
    std::vector<PeerRequest> requests(u32 channel) { return dataOf(&channel); }
    std::vector<PeerRequest> requests() { return dataOf(nullptr); }
    // The recorded packets of one command.
    std::vector<PeerRequest> seenOf(u8 cmd) {
        std::lock_guard<std::mutex> g(m_);
        std::vector<PeerRequest> out;
        for (auto& r : seen_)
            if (r.cmd == cmd) out.push_back(r);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        seen_.clear();
        nData_ = 0;
    }

    // Delivers the first n held replies (all when n is 0); false when fewer are held.
    bool release(u32 n = 0) {
        std::vector<PeerRequest> out;
        {
            std::lock_guard<std::mutex> g(m_);
            if (n == 0) n = static_cast<u32>(held_.size());
            if (n > held_.size()) return false;
            out.assign(held_.begin(), held_.begin() + n);
            held_.erase(held_.begin(), held_.begin() + n);
        }
        for (const PeerRequest& r : out) {
            {
                GlobalLock g;
                ++chanRec(r.channel).nAvailableTxPacket;
            }
            deliver(r.channel, ch_data, r.payload);
        }
        return true;
    }
    // Rewrites a held reply.
    void editHeld(u32 i, const std::function<void(std::vector<u8>&)>& f) {
        std::lock_guard<std::mutex> g(m_);
        f(held_.at(i).payload);
    }

protected:
    // One packet taken over (recorded already); by default answer().
    virtual u32 onPacket(const PeerRequest& r) { return answer(r); }
    // One link step of a polled link.
    virtual void onStep() {}

private:
    u32 answerData(const PeerRequest& r) {
        if (refuseAt != 0 && r.n == refuseAt) return kErrOutOfQueueSpace;
        if (resetOnRequest != 0 && r.n == resetOnRequest) {
            if (resetAll) SetChannelsError(-1, kErrLinkReset);
            else SetChannelError(r.channel, kErrLinkReset);
            return 0;
        }
        if (resetLeft != 0) {
            --resetLeft;
            SetChannelError(r.channel, kErrLinkReset);
            return 0;
        }
        bool silent = false;
        if (override) {
            if (auto reply = override(r, &silent)) {
                deliver(r.channel, ch_data, *reply);
                return 0;
            }
            if (silent) return 0;
        }
        std::vector<u8> buf(kMaxPacketPayload);
        std::copy(r.payload.begin(), r.payload.end(), buf.begin());
        const u32 len = serve ? serve(r.channel, buf.data(), static_cast<u32>(r.payload.size()), maxData) : kNoReply;
        if (len == kDropReply) return 0;
        if (len == kNoReply) {
            deliver(r.channel, ch_nack);
            return 0;
        }
        buf.resize(len);
        if (hold) {
            --chanRec(r.channel).nAvailableTxPacket;  // still on the link
            std::lock_guard<std::mutex> g(m_);
            held_.push_back({r.channel, ch_data, std::move(buf), r.tick, r.n});
            return 0;
        }
        deliver(r.channel, ch_data, buf);
        return 0;
    }
    std::vector<PeerRequest> dataOf(const u32* channel) {
        std::lock_guard<std::mutex> g(m_);
        std::vector<PeerRequest> out;
        for (auto& r : seen_)
            if (r.cmd == ch_data && (!channel || r.channel == *channel)) out.push_back(r);
        return out;
    }

    std::mutex m_;
    std::vector<PeerRequest> seen_;
    std::vector<PeerRequest> held_;
    u32 nData_ = 0;
};

}  // namespace nxtest
