// The set-up the end-to-end link tests share: a namespace and root of the
// test's own, boardsim playing the board there, cnsim at the link's far end
// in the same namespace (the board window and the port cells belong to the
// namespace), the library's programs found on PATH, and a teardown that
// waits for the channel servers, stops the CN and the board and checks that
// nothing of the namespace is left.
//
// Callers: the board, parallel and NxCom link tests (a fixture derives from
// its test base and from LinkRig). Never: leave a process or a shared area
// behind a finished test.
#pragma once

#include "BoardsimHarness.h"
#include "UdpHarness.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cnrig {

class LinkRig {
protected:
    // A namespace named after `prefix`, with boardsim running in it.
    void startBoard(const char* prefix) {
        env_ = std::make_unique<nxtest::ScopedNxEnv>(prefix);
        board_ = std::make_unique<iotest::Boardsim>(env_->root());
        ASSERT_TRUE(board_->ok()) << "boardsim did not start";
    }
    // cnsim at the far end of `linkFlag` ("--board-link", "--lpt-link").
    void startCn(const char* linkFlag, std::vector<std::string> extra = {}) {
        std::vector<std::string> a{linkFlag, "--control", control(), "--ready", env_->root() + "/cn.ready"};
        a.insert(a.end(), extra.begin(), extra.end());
        cn_ = std::make_unique<nxtest::Proc>("cnsim", a, env_->root() + "/cn.out");
        ASSERT_TRUE(nxtest::waitFile(env_->root() + "/cn.ready")) << cn_->output();
    }
    // The CN and the board stopped, nothing of the namespace left.
    void stopAll() {
        cn_.reset();
        if (board_) {
            EXPECT_EQ(0, board_->stop());
        }
        board_.reset();
        EXPECT_FALSE(udpt::killLeftServers(env_->root()));
        EXPECT_TRUE(udpt::namespaceGone(env_->ns())) << "namespace left behind";
    }
    std::string control() const { return env_->root() + "/cn.ctl"; }
    std::map<std::string, std::string> libEnv() const { return nxtest::binOnPath(); }
    void waitServersGone() { udpt::waitServersGone(env_->root()); }
    // A counter of cnsim's "stats" line, 0 when it has none.
    u32 cnStat(const std::string& name) {
        const std::string s = udpt::cnCommand(control(), "stats");
        const size_t at = s.find(" " + name + " ");
        return at == std::string::npos ? 0 : static_cast<u32>(std::strtoul(s.c_str() + at + name.size() + 2, nullptr, 10));
    }

    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    std::unique_ptr<iotest::Boardsim> board_;
    std::unique_ptr<nxtest::Proc> cn_;
};

}  // namespace cnrig
