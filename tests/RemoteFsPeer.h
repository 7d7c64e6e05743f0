// Test-side CN for the remote file system and flash clients: a data-link
// seam that answers channel opens and closes and hands every ch_data on
// channel 1 or 5 to the CN stand-in's services (linked in-process), with
// hooks to record requests, replace a reply, drop a request or reset the link.
#pragma once

#include "ChanInternal.h"
#include "Compress.h"
#include "Files.h"
#include "SrvFt.h"
#include "SrvPFlsh.h"
#include "TestEnv.h"
#include "cnsim_fs.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace rfst {

struct Seen {
    u32 channel;
    std::vector<u8> payload;
};

class CnPeer final : public DataLinkSeam {
public:
    // Returns a reply payload to send instead of the service's, or nothing
    // (the service answers); `drop` set: no reply at all.
    using Override = std::function<std::optional<std::vector<u8>>(const Seen&, bool* drop)>;

    u32 maxData = kMaxPacketPayload;
    Override override;
    u32 resetOnRequest = 0;  // reset the link when the n-th data request arrives (1-based)

    bool ready() override { return true; }
    bool polled() override { return false; }
    u32 step() override { return 0; }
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
        if (cmd == ch_open) return deliver(channel, ch_op_ack, {});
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
            SetChannelError(channel, kErrLinkReset);  // the link was reset under this request
            return 0;
        }
        bool drop = false;
        if (override) {
            if (auto r = override(s, &drop)) return deliver(channel, ch_data, *r);
            if (drop) return 0;
        }
        std::vector<u8> buf(kMaxPacketPayload);
        std::copy(s.payload.begin(), s.payload.end(), buf.begin());
        cnsim::Request req{channel, buf.data(), static_cast<u32>(s.payload.size()), maxData};
        const u32 len = channel == 1 ? cnsim::serveFs(req) : cnsim::serveFlash(req);
        if (len == cnsim::kNoReply) return deliver(channel, ch_nack, {});
        buf.resize(len);
        return deliver(channel, ch_data, buf);
    }

    std::vector<Seen> requests(u32 channel) {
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

// One library process with a link whose CN is the in-process peer: the PC's
// drive C: is the test's root, the CN's sandbox is root/cn.
class PeerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("rfs");
        env_->writeIni("[COM]\nOPENCHTIMEOUT=300\n");
        ASSERT_TRUE(NxProcessAttach());
        ASSERT_EQ(0u, nxChannelsStartUp(0));
        cnsim::fsSetRoot(env_->root() + "/cn");
        cnsim::fsReset();
        cnsim::flashSetImageFile("");
        cnsim::flashReset();
        peer_ = std::make_unique<CnPeer>();
        setDataLinkSeam(peer_.get());
        gProc.PrivateCOM_ComunicationChannel = 7;
        gProc.PRam->hPortRemoteFileSystem = kNoChannel;
        gProc.PRam->hPortProgFlash = kNoChannel;
        ASSERT_EQ(0u, InstallRemoteFileSystem());
        ASSERT_EQ(0u, InstallKProgFlash());
        peer_->clear();
    }
    void TearDown() override {
        cnsim::fsReset();
        setRemoteFsTimeoutMs(kFsDefaultTimeoutMs);
        setFlashTimeoutMs(600000);
        gProc.PrivateCOM_ComunicationChannel = 0;
        setDataLinkSeam(nullptr);
        peer_.reset();
        for (u32 r = 0; r < kNumChanRecords; ++r) FreeChannel(r);  // wake-ups of a reset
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
    const std::string& root() const { return env_->root(); }
    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    std::unique_ptr<CnPeer> peer_;
};

// The data of a file-system request, decoded when it was coded.
inline std::vector<u8> fsData(const Seen& s, bool* coded = nullptr) {
    if (coded) *coded = s.payload.size() >= 2 && (s.payload[1] & kFsFlagCoded);
    std::vector<u8> d(s.payload.begin() + 2, s.payload.end());
    if (s.payload[1] & kFsFlagCoded) {
        std::vector<u8> out(kFsMaxData);
        const RleResult r = rleDecode(d.data(), static_cast<u32>(d.size()), out.data(), kFsMaxData);
        EXPECT_TRUE(r.complete);
        out.resize(r.written);
        return out;
    }
    return d;
}

}  // namespace rfst
