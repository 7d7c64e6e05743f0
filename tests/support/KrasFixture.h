// One library process whose link's CN is the in-process peer (CnPeer.h)
// answered by the CN stand-in's services, channel 0 installed for the remote
// services and the file-system and flash channels with it; local mode on
// request (setLocal).
//
// Callers: the remote-service, I/O-table, key and checksum tests against the
// CN stand-in's dispatcher in-process.
#pragma once

#include "CnServices.h"
#include "Kras.h"
#include "SrvFt.h"
#include "SrvPFlsh.h"
#include "cnsim_mem.h"

#include <vector>

namespace krast {

class KrasFixture : public nxtest::CnPeerTest {
protected:
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("kras");
        env_->writeIni("[COM]\nOPENCHTIMEOUT=300\nWAITRESETINIT=10\n[SYS]\nDEFCN=" + env_->root() + "/defcn\n");
        ASSERT_NO_FATAL_FAILURE(startPeer());
        cnsim::memSetImage(cnsim::kMemDefaultBase, cnsim::kMemDefaultBytes);
        cnsim::krasReset();
        cnsim::fsSetRoot(env_->root() + "/cn");
        cnsim::fsReset();
        for (u32* slot : {&gProc.PRam->hPortPrivate, &gProc.PRam->hPortRemoteFileSystem, &gProc.PRam->hPortProgFlash})
            *slot = kNoChannel;
        ASSERT_EQ(0u, InstallKRas());
        ASSERT_EQ(0u, InstallRemoteFileSystem());
        ASSERT_EQ(0u, InstallKProgFlash());
        peer_->clear();
    }
    void TearDown() override {
        setFormatSharedBudgetMs(0);
        endPeer();
    }
    void setLocal() { gProc.PrivateCOM_ComunicationChannel = 0; }
    // The data of the service requests seen on channel 0 with the opcode.
    std::vector<std::vector<u8>> sent(u8 op) {
        std::vector<std::vector<u8>> out;
        for (auto& s : peer_->requests(0))
            if (!s.payload.empty() && s.payload[0] == op) out.push_back(s.payload);
        return out;
    }
};

}  // namespace krast
