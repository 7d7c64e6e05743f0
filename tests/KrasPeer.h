// Test-side CN for the remote services client in one process: a data-link
// seam that answers channel opens and closes and hands every ch_data on
// channel 0 to the CN stand-in's service dispatcher (linked in-process), 1 to
// its file system and 5 to its flash, with hooks to replace a reply, keep
// silent, or reset the link under the n-th request. Polled or threaded.
#pragma once

#include "ChanInternal.h"
#include "SrvFt.h"
#include "SrvPFlsh.h"
#include "Kras.h"
#include "TestEnv.h"
#include "cnsim_fs.h"
#include "cnsim_kras.h"
#include "cnsim_mem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace krast {

struct Seen {
    u32 channel;
    std::vector<u8> payload;
};

class KrasPeer final : public DataLinkSeam {
public:
    // A reply payload to send instead of the service's, or nothing (the
    // service answers); *silent set: no reply at all.
    using Override = std::function<std::optional<std::vector<u8>>(const Seen&, bool* silent)>;

    u32 maxData = kMaxPacketPayload;
    bool polledMode = false;
    Override override;
    u32 resetOnRequest = 0;  // link reset when the n-th data request arrives (1-based)

    bool ready() override { return true; }
    bool polled() override { return polledMode; }
    u32 step() override {
        ++steps;
        return 0;
    }
    u32 allocTxQueue(u32, u32, u32* unacked) override {
        if (unacked) *unacked = 0;
        return 0;
    }
    u32 version() override { return 3; }
    u32 maxDataSize() override { return maxData; }

    u32 queueTx(u32 channel, u8* h) override {
        const u8 cmd = packetCommand(h);
        Seen s{channel, {h, h + payloadLength(h)}};
        release_packet(h);
        if (cmd == ch_open) {
            ++opens;
            return deliver(channel, ch_op_ack, {});
        }
        if (cmd == ch_close) return deliver(channel, ch_cl_ack, {});
        if (cmd == ch_settmo) return deliver(channel, ch_ack, {});
        if (cmd != ch_data) return 0;
        u32 n = 0;
        {
            std::lock_guard<std::mutex> g(m_);
            data_.push_back(s);
            n = static_cast<u32>(data_.size());
        }
        if (resetOnRequest != 0 && n == resetOnRequest) {
            SetChannelsError(-1, kErrLinkReset);  // the link was reset under this request
            return 0;
        }
        bool silent = false;
        if (override) {
            if (auto r = override(s, &silent)) return deliver(channel, ch_data, *r);
            if (silent) return 0;
        }
        std::vector<u8> buf(kMaxPacketPayload);
        std::copy(s.payload.begin(), s.payload.end(), buf.begin());
        cnsim::Request req{channel, buf.data(), static_cast<u32>(s.payload.size()), maxData};
        const u32 len = channel == 0   ? cnsim::serveKras(req)
                        : channel == 1 ? cnsim::serveFs(req)
                        : channel == 5 ? cnsim::serveFlash(req)
                                       : cnsim::kNoReply;
        if (len == cnsim::kDropReply) return 0;
        if (len == cnsim::kNoReply) return deliver(channel, ch_nack, {});
        buf.resize(len);
        return deliver(channel, ch_data, buf);
    }

    std::vector<Seen> requests(u32 channel = 0) {
        std::lock_guard<std::mutex> g(m_);
        std::vector<Seen> out;
        for (auto& s : data_)
            if (s.channel == channel) out.push_back(s);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        data_.clear();
    }
    std::atomic<u32> opens{0};
    std::atomic<u32> steps{0};
    // A packet from the CN that no request asked for (a late reply).
    static void inject(u32 channel, const std::vector<u8>& payload) { deliver(channel, ch_data, payload); }

private:
    static u32 deliver(u32 channel, u8 cmd, const std::vector<u8>& payload) {
        GlobalLock g;
        u8* h = nullptr;
        if (accept_free_packet(&h, 0) != 0) return 0;
        putU16(h - 4, static_cast<u16>(payload.size() + 4));
        packetPort(h) = static_cast<u8>(channel);
        packetCommand(h) = cmd;
        if (!payload.empty()) std::memcpy(h, payload.data(), payload.size());
        SendToClientChannel(h, Win::tickCount());
        return 0;
    }
    std::mutex m_;
    std::vector<Seen> data_;
};

// One library process whose link's CN is the in-process peer, channel 0
// installed; local mode on request (setLocal).
class KrasFixture : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("kras");
        env_->writeIni("[COM]\nOPENCHTIMEOUT=300\nWAITRESETINIT=10\n[SYS]\nDEFCN=" + env_->root() + "/defcn\n");
        ASSERT_TRUE(NxProcessAttach());
        ASSERT_EQ(0u, nxChannelsStartUp(0));
        cnsim::memSetImage(cnsim::kMemDefaultBase, cnsim::kMemDefaultBytes);
        cnsim::krasReset();
        cnsim::fsSetRoot(env_->root() + "/cn");
        cnsim::fsReset();
        peer_ = std::make_unique<KrasPeer>();
        setDataLinkSeam(peer_.get());
        gProc.PrivateCOM_ComunicationChannel = 7;
        for (u32* slot : {&gProc.PRam->hPortPrivate, &gProc.PRam->hPortRemoteFileSystem, &gProc.PRam->hPortProgFlash})
            *slot = kNoChannel;
        ASSERT_EQ(0u, InstallKRas());
        ASSERT_EQ(0u, InstallRemoteFileSystem());
        ASSERT_EQ(0u, InstallKProgFlash());
        peer_->clear();
    }
    void TearDown() override {
        setFormatSharedBudgetMs(0);
        gProc.PrivateCOM_ComunicationChannel = 0;
        setDataLinkSeam(nullptr);
        peer_.reset();
        for (u32 r = 0; r < kNumChanRecords; ++r) FreeChannel(r);
        for (u32 r = 0; r < kNumChannels; ++r)
            if (chanRec(r).ChannelType == kTypeClient) {
                FreeChannel(r);
                chanRec(r).ChannelType = chanRec(r).ChannelStatus = chanRec(r).ChannelError = 0;
            }
        PoolReport rep = poolReport();
        EXPECT_EQ(kNumPackets, rep.nPackets) << "every packet back in the pool";
        EXPECT_EQ(0u, rep.queuedOnPorts);
        NxProcessDetach();
        env_.reset();
    }
    void setLocal() { gProc.PrivateCOM_ComunicationChannel = 0; }
    // The data of the service requests seen on channel 0 with the opcode.
    std::vector<std::vector<u8>> sent(u8 op) {
        std::vector<std::vector<u8>> out;
        for (auto& s : peer_->requests(0))
            if (!s.payload.empty() && s.payload[0] == op) out.push_back(s.payload);
        return out;
    }
    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    std::unique_ptr<KrasPeer> peer_;
};

}  // namespace krast
