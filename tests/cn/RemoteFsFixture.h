// One library process whose link's CN is the in-process peer (CnPeer.h)
// answered by the CN stand-in's file-system and flash services, both
// channels installed: the PC's drive C: is the test's root, the CN's sandbox
// is root/cn; a link reset under a request marks that request's channel.
//
// Callers: the remote file system, copy and flash tests.
#pragma once

#include "CnServices.h"
#include "Compress.h"
#include "Files.h"
#include "SrvFt.h"
#include "SrvPFlsh.h"

#include <vector>

namespace rfst {

class PeerFixture : public nxtest::CnPeerTest {
protected:
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("rfs");
        env_->writeIni("[COM]\nOPENCHTIMEOUT=300\n");
        ASSERT_NO_FATAL_FAILURE(startPeer());
        peer_->resetAll = false;
        cnsim::fsSetRoot(env_->root() + "/cn");
        cnsim::fsReset();
        cnsim::flashSetImageFile("");
        cnsim::flashReset();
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
        endPeer();
    }
};

// The data of a file-system request, decoded when it was coded.
inline std::vector<u8> fsData(const nxtest::PeerRequest& s, bool* coded = nullptr) {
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
