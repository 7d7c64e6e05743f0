// The end-to-end fixture over UDP: this test process is a program of the
// control (init_board over UDP starts the channel server program, which runs
// the data link) and cnsim is the CN in a process, namespace and root of its
// own (UdpHarness.h); the teardown ends the library, waits for the server
// programs, stops the CN and checks that nothing of either namespace is left.
//
// Callers: the remote-service, system-error, checksum and I/O-table tests
// end to end. Never: leave a server program, the CN or a shared area behind
// a finished case.
#pragma once

#include "ComInternal.h"
#include "NxCom3x.h"
#include "Procs.h"
#include "UdpHarness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nxtest {

class UdpLinkTest : public ::testing::Test {
protected:
    // A namespace and root named after tag, and the CN's side of the link
    // (its root is link_->cnRoot) not started yet.
    void newLink(const char* tag) {
        env_ = std::make_unique<ScopedNxEnv>(tag);
        link_ = std::make_unique<udpt::CnLink>(*env_);
    }
    // cnsim started with cnArgs (comIni into section COM; with relayArgs, a
    // udprelay with them between the two sides), the bin folder on PATH and
    // this process attached; init_board is the caller's.
    void startCn(std::vector<std::string> cnArgs, const std::string& comIni,
                 std::vector<std::string> relayArgs = {}) {
        ASSERT_TRUE(link_->start(std::move(cnArgs), comIni, std::move(relayArgs)));
        path_ = std::make_unique<EnvFor>(binOnPath());
        ASSERT_TRUE(NxProcessAttach());
        attached_ = true;
    }
    void TearDown() override {
        if (attached_) {
            exit_board();
            NxProcessDetach();
        }
        udpt::endLink(link_, *env_);
        path_.reset();
        env_.reset();
    }
    std::string cn(const std::string& c) const { return udpt::cnCommand(link_->control, c); }
    // One counter of the CN's statistics line ("name value ..."), "missing"
    // when the line has none.
    std::string cnStat(const std::string& name) const {
        const std::string line = " " + cn("stats") + " ";
        const size_t at = line.find(" " + name + " ");
        if (at == std::string::npos) return "missing";
        const size_t from = at + name.size() + 2;
        return line.substr(from, line.find(' ', from) - from);
    }
    std::string transcript() const { return slurp(link_->cnRoot + "/transcript.kras"); }

    std::unique_ptr<ScopedNxEnv> env_;
    std::unique_ptr<udpt::CnLink> link_;
    std::unique_ptr<EnvFor> path_;
    bool attached_ = false;
};

}  // namespace nxtest
