// The CN stand-in's services behind the in-process peer (CnPeer.h): channel
// 0 the remote services, 1 the file system, 5 flash, any other ch_nack; and
// the fixture of one library process whose link's CN is that peer.
//
// Callers: the remote-service, remote-file, flash, I/O-table, key and
// checksum tests (they link cnsim_services). Never: leave a channel, a packet
// or the namespace behind a finished case.
#pragma once

#include "CnPeer.h"
#include "ComInternal.h"
#include "TestEnv.h"
#include "cnsim.h"
#include "cnsim_fs.h"
#include "cnsim_kras.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace nxtest {

static_assert(CnPeer::kNoReply == cnsim::kNoReply && CnPeer::kDropReply == cnsim::kDropReply);

inline u32 cnServices(u32 channel, u8* data, u32 length, u32 capacity) {
    cnsim::Request req{channel, data, length, capacity};
    switch (channel) {
    case 0: return cnsim::serveKras(req);
    case 1: return cnsim::serveFs(req);
    case 5: return cnsim::serveFlash(req);
    default: return cnsim::kNoReply;
    }
}

// One library process in a namespace and root of its own, its channels
// started and its link (a threaded one) going to a CnPeer answered by the CN
// stand-in's services. A derived fixture makes env_ with its settings, calls
// startPeer, installs the services it tests, and calls endPeer last in its
// TearDown.
class CnPeerTest : public ::testing::Test {
protected:
    // env_ made and its settings written by the caller.
    void startPeer() {
        ASSERT_TRUE(NxProcessAttach());
        ASSERT_EQ(0u, nxChannelsStartUp(0));
        peer_ = std::make_unique<CnPeer>();
        peer_->serve = cnServices;
        setDataLinkSeam(peer_.get());
        gProc.PrivateCOM_ComunicationChannel = 7;
    }
    // The link taken away, every channel freed, every packet back in the
    // pool, the process detached and the namespace removed.
    void endPeer() {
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

    std::unique_ptr<ScopedNxEnv> env_;
    std::unique_ptr<CnPeer> peer_;
};

}  // namespace nxtest
