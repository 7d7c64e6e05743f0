// The CN stand-in's parallel link (cnsim --lpt-link, cnsim_lpt.cpp): the CN's
// end of the parallel-port byte protocol over the port space of this
// namespace, as a transport record for cnsim's data-link engine.
//
// Callers: cnsim_link.cpp (once at start, with --lpt-link); the engine's
// steps through the record's slots. Never: wait inside a slot beyond the
// engine's own time-out (DevCtrl).
#pragma once

#include "cnsim.h"

#include "LptProtocol.h"

#include <deque>
#include <vector>

namespace cnsim {

class LptLink final : public PeerLink {
public:
    struct Counters {
        std::atomic<u32> accepted{0}, dropped{0}, rejected{0}, requests{0}, idleAnswers{0}, sent{0},
            queueFull{0}, abandoned{0};
    };
    // 0 in *error, or 4142 without the port space of this namespace (boardsim
    // creates it).
    static std::unique_ptr<LptLink> create(const TransportHooks& hooks, u32* error);
    ~LptLink() override;
    Counters counters;

private:
    LptLink() = default;
    u32 open() override;
    u32 close() override;
    u32 write(const TS_FRAME* f, u32* n) override;
    void pollLoop() override;
    void received(const u8* frame, u32 size);
    u32 nextFrame(u8* buf);

    std::unique_ptr<Lpt::CnPeer> peer_;
    std::deque<std::vector<u8>> txQueue_;  // under m_
};

}  // namespace cnsim
