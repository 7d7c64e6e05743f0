// The CN stand-in's serial line: a pseudo-terminal whose slave is linked at a
// path the library opens as its port (for instance $NX_ROOT/dev/COM1), and the
// project's serial transport over the master end, so the CN's engine frames
// and unframes exactly as the library does.
//
// Callers: cnsim_link.cpp when cnsim runs with --pty-link (once at start; the
// transport's receiver thread per comm event). Never: claim the library's
// hComDevice (the CN is another machine), dial a modem, or close the line
// while cnsim runs (the transport's closes only drop their port object).
#include "cnsim.h"

namespace cnsim {

std::unique_ptr<SerialLink> SerialLink::create(const std::string& linkPath, const TransportHooks& hooks,
                                               u32 baudRate, u32* error) {
    std::unique_ptr<SerialLink> s(new SerialLink);
    s->line_ = Win::PtyLine::create(linkPath, error);
    if (!s->line_) return nullptr;
    SerialTransport& t = s->transport_;
    t.hooks = hooks;
    t.config.fixedPort = 1;  // the record's name stays as it is
    t.config.readSettings = false;
    t.config.baudRate = baudRate;
    t.config.useModem = false;
    t.config.claimShared = false;
    Win::PtyLine* line = s->line_.get();
    t.config.openPort = [line](const std::string&) { return line->masterPort(); };
    s->driver_ = makeSerialDriver(&t, "PTY");
    return s;
}

}  // namespace cnsim
