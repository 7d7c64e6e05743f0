// The board tests' rig: a namespace of the case's own with a board window
// created in the test process (the process plays boardsim's part through the
// model directly), the PC's accessor over it and the CN's mailbox words of
// either board kind.
#pragma once

#include "BoardProtocolHw.h"
#include "Hardware.h"
#include "MailboxModel.h"
#include "TestEnv.h"
#include "Win32.h"

#include <gtest/gtest.h>

#include <memory>

namespace boardtest {

class WindowRig {
public:
    explicit WindowRig(Hw::BoardKind kind, u8 node = 0) : env_("board") {
        ok_ = Win::nsAttach() == 0 && Hw::create();
        Hw::withMailboxModel([&](Hw::MailboxModel& m) {
            m.kind = kind;
            if (kind == Hw::kBoardFpga) m.nodes[node].present = 1;
            m.latencyPolls = 2;
        });
        access_ = window_.access();
        if (kind == Hw::kBoardFpga) {
            pc_ = std::make_unique<Board::FpgaWords>(access_, node);
            cn_ = std::make_unique<Hw::NodeRamWords>(node);
        } else {
            pc_ = std::make_unique<Board::DualPortWords>(access_);
            cn_ = std::make_unique<Board::DualPortWords>(access_);
        }
    }
    ~WindowRig() {
        pc_.reset();
        cn_.reset();
        Hw::close();
        Win::nsDetach();
        EXPECT_TRUE(nxtest::shmFilesOf(env_.ns()).empty()) << "namespace left behind";
    }
    bool ok() const { return ok_; }
    const Board::WindowAccess& access() const { return access_; }
    Board::MailboxWords& pc() { return *pc_; }  // the PC's view
    Board::MailboxWords& cn() { return *cn_; }  // the CN's view (the RAM itself)
    void model(const std::function<void(Hw::MailboxModel&)>& fn) { Hw::withMailboxModel(fn); }
    u16 cnWord(u32 off) {
        u16 v = 0;
        cn_->read(off, &v);
        return v;
    }
    nxtest::ScopedNxEnv& env() { return env_; }

private:
    nxtest::ScopedNxEnv env_;
    bool ok_ = false;
    Hw::HwWindow window_;
    Board::WindowAccess access_{};
    std::unique_ptr<Board::MailboxWords> pc_, cn_;
};

}  // namespace boardtest
