// The serial-port API: byte-level access to the PC's serial ports 1 to 4 for
// programs, independent of the data link. Four records per process (index =
// port - 1), each closed at load and open from a successful InitExtCOM or
// InitCOM until CloseCOM. Ports are opened exclusive, so a port held by a
// serial transport (or another process) cannot be opened here: -1.
//
// Options of InitExtCOM: 4 CTS flow control of output, 8 DSR flow control
// (accepted; this system cannot honour it and ignores it), 16 DTR on, 32 RTS
// on; other bits ignored. 1.5 stop bits are sent as 2.
//
// Callers: outside programs only, one thread per port (the records are not
// locked). Never: block in NoSuspendReceiveChar beyond one round of 1 ms; let
// a failed open leave a record half open.
#include "ComInternal.h"
#include "Edge.h"
#include "Serial.h"

#include <memory>
#include <string>

namespace {

constexpr u32 kDefaultQueueBytes = 10240;
constexpr u32 kTransmitWaitMs = 50;
constexpr u32 kOptCts = 4, kOptDsr = 8, kOptDtr = 16, kOptRts = 32;

struct Serial {
    std::unique_ptr<Win::SerialPort> hPort;  // null while closed
    // The records' events: made at open, closed at close. Reads and writes
    // here complete at once or within their own time-outs, so nothing waits
    // on them.
    Win::Handle OverlappedR = nullptr;
    Win::Handle OverlappedW = nullptr;
    Win::Handle OverlappedE = nullptr;
};

Serial sCom[4];

Serial* GetPortInfo(i32 Port) { return (Port >= 1 && Port <= 4) ? &sCom[Port - 1] : nullptr; }

void closeEvents(Serial& s) {
    for (Win::Handle* h : {&s.OverlappedR, &s.OverlappedW, &s.OverlappedE}) {
        if (*h) Win::closeHandle(*h);
        *h = nullptr;
    }
}

}  // namespace

NXAPI int32_t InitExtCOM(int32_t Port, uint32_t BaudRate, uint16_t DataBits, uint16_t StopBits,
                         uint16_t Parity, uint32_t dInQueue, uint32_t dOutQueue, uint32_t dOptions) {
    return edgeValue(-1, [&]() -> int32_t {
        Serial* s = GetPortInfo(Port);
        if (!s) return -1;
        if (s->hPort) return 0;
        try {
            for (Win::Handle* h : {&s->OverlappedR, &s->OverlappedW, &s->OverlappedE}) {
                *h = Win::createEvent(nullptr, true, false);
                if (*h == nullptr) {
                    closeEvents(*s);
                    return -1;
                }
            }
            std::unique_ptr<Win::SerialPort> port = Win::openSerialPort("COM" + std::to_string(Port));
            if (!port) {
                closeEvents(*s);
                return -1;
            }
            port->setEventMask(Win::kEvRxChar);
            port->setQueues(dInQueue, dOutQueue);
            port->purge(true, true);
            Win::SerialSettings cur;
            port->getSettings(&cur);
            Win::SerialSettings want = cur;
            want.baudRate = BaudRate;
            want.dataBits = static_cast<u8>(DataBits > 255 ? 0 : DataBits);
            want.stopBits = static_cast<u8>(StopBits > 255 ? 255 : StopBits);
            want.parity = static_cast<u8>(Parity > 255 ? 255 : Parity);
            want.parityCheck = false;
            want.xonXoff = false;
            want.ctsFlow = (dOptions & kOptCts) != 0;
            want.dsrFlow = (dOptions & kOptDsr) != 0;
            want.dtr = (dOptions & kOptDtr) != 0;
            want.rts = (dOptions & kOptRts) != 0;
            if (port->setSettings(want)) port->setDtr(true);
            s->hPort = std::move(port);
            return 0;
        } catch (...) {
            closeEvents(*s);
            s->hPort.reset();
            return -1;
        }
    });
}

NXAPI int32_t InitCOM(int32_t Port, uint32_t BaudRate, uint16_t DataBits, uint16_t StopBits,
                      uint16_t Parity) {
    return edgeValue(-1, [&]() -> int32_t {
        return InitExtCOM(Port, BaudRate, DataBits, StopBits, Parity, kDefaultQueueBytes, kDefaultQueueBytes, 0);
    });
}

NXAPI int32_t CloseCOM(int32_t Port) {
    return edgeValue(-1, [&]() -> int32_t {
        Serial* s = GetPortInfo(Port);
        if (!s) return -1;
        if (s->hPort) {
            s->hPort->setEventMask(0);
            s->hPort.reset();
        }
        closeEvents(*s);
        return 0;
    });
}

NXAPI int32_t ResetCOM(int32_t Port) {
    return edgeValue(-1, [&]() -> int32_t {
        Serial* s = GetPortInfo(Port);
        if (!s) return -1;
        if (!s->hPort) return 0;
        return s->hPort->purge(true, true) ? 0 : -1;
    });
}

NXAPI int32_t ReceiveChar(int32_t Port, int32_t timeout) {
    return edgeValue(-1, [&]() -> int32_t {
        Serial* s = GetPortInfo(Port);
        if (!s || !s->hPort) return -1;
        const u32 t0 = Win::tickCount();
        for (;;) {
            const i32 q = s->hPort->queuedBytes();
            if (q < 0) return -1;
            if (q > 0) {
                u8 b = 0;
                const i32 r = s->hPort->read(&b, 1);
                if (r == 1) return b;
                if (r == 0) s->hPort->purge(true, false);
            } else {
                Win::sleepMs(1);
            }
            if (timeout != -1 && Win::tickCount() - t0 >= static_cast<u32>(timeout < 0 ? 0 : timeout)) return -1;
        }
    });
}

NXAPI int32_t NoSuspendReceiveChar(int32_t Port) {
    return edgeValue(-1, [&]() -> int32_t {
        return ReceiveChar(Port, 0);
    });
}

NXAPI void TransmitChar(int32_t Port, int32_t ch) {
    edgeVoid([&] {
        Serial* s = GetPortInfo(Port);
        if (!s || !s->hPort) return;
        const u8 b = static_cast<u8>(ch & 0xFF);
        u32 written = 0;
        s->hPort->write(&b, 1, kTransmitWaitMs, &written);
    });
}
