// The serial-port layer: a COM port as the library drives it (exclusive open,
// line settings, driver queues, purge, comm events with an event character,
// reads that return at once with what is queued, writes with a time-out),
// over termios; the far end of a line as a pseudo-terminal; and the seam that
// lets tests put a fake port (SerialFake.h) in place of the device.
//
// Callers: the serial transports and the modem dialogue (the channel server,
// once per open and per frame), the serial-port API (any program), the CN and
// modem stand-ins (the pseudo-terminal's master end), tests.
//
// Names: "COMn" (also "\\.\COMn", any case) is $NX_ROOT/dev/COMn when that
// path exists (tests link a pseudo-terminal there), else /dev/ttyS(n-1).
//
// What termios cannot honour: DSR flow control is ignored; 1.5 stop bits are
// sent as 2; CTS flow control is RTS/CTS both ways (CRTSCTS); the DTR and RTS
// lines are set best effort (a pseudo-terminal has none, which is not an
// error); the driver queue sizes bound our own receive buffer only.
//
// Never: block in read; let a second opener of this machine share a port
// (exclusive through flock, which also holds for root, and TIOCEXCL); throw.
#pragma once

#include "NxTypes.h"

#include <memory>
#include <string>
#include <string_view>

namespace Win {

// Comm-event bits of setEventMask / waitEvent.
constexpr u32 kEvRxChar = 0x0001;  // any character received
constexpr u32 kEvRxFlag = 0x0002;  // the event character received

// Line settings. Codes: stopBits 0 = 1, 1 = 1.5, 2 = 2; parity 0 none, 1 odd,
// 2 even, 3 mark, 4 space.
struct SerialSettings {
    u32 baudRate = 9600;
    u8 dataBits = 8;
    u8 stopBits = 0;
    u8 parity = 0;
    bool parityCheck = false;
    bool ctsFlow = false;   // output held while CTS is off
    bool dsrFlow = false;   // accepted, not honoured
    bool dtr = false;       // DTR line on
    bool rts = false;       // RTS line on
    bool xonXoff = false;   // XON/XOFF both ways
    u8 eventChar = 0;       // the character that raises kEvRxFlag
};

enum class SerialWrite : u8 {
    kDone,      // every byte accepted; *written = the count
    kFailed,    // the device refused the write at once
    kTimedOut,  // not all bytes were accepted within the time-out
};

// One open port. One thread waits for events while another writes; every
// other call may come from either.
class SerialPort {
public:
    virtual ~SerialPort() = default;
    virtual bool getSettings(SerialSettings* out) = 0;
    // False when the device refuses them: the former settings stay.
    virtual bool setSettings(const SerialSettings& s) = 0;
    virtual bool setQueues(u32 inBytes, u32 outBytes) = 0;
    // Aborts and clears the receive and/or transmit side.
    virtual bool purge(bool rx, bool tx) = 0;
    // A new mask ends a wait in progress (it answers 0).
    virtual bool setEventMask(u32 mask) = 0;
    // Waits for an event of the mask (kInfinite = no limit): the events that
    // occurred, 0 on time-out, mask change, an empty mask (at once: nothing
    // can end the wait) or a failure. Events that occur while nobody waits
    // are kept for the next wait.
    virtual u32 waitEvent(u32 timeoutMs) = 0;
    // Bytes waiting to be read, -1 when the status cannot be read.
    virtual i32 queuedBytes() = 0;
    // Takes at most maxBytes of what is queued, at once: the count (0 = none)
    // or -1 on failure.
    virtual i32 read(u8* buffer, u32 maxBytes) = 0;
    virtual SerialWrite write(const u8* data, u32 n, u32 timeoutMs, u32* written) = 0;
    virtual bool setDtr(bool on) = 0;
};

// The device path of a port name, empty for a name that is no "COMn".
std::string serialDevicePath(std::string_view name);
// Opens a port by name, exclusive. Null with *error (kErrorFileNotFound,
// kErrorAccessDenied when another holder has it, kErrorInvalidParameter).
std::unique_ptr<SerialPort> openSerialPort(const std::string& name, u32* error = nullptr);

// Opens a serial device by its path on this system (stand-ins that sit on
// the far end of another program's line). Exclusive like openSerialPort.
std::unique_ptr<SerialPort> openSerialPath(const std::string& path, u32* error = nullptr);

// Tests put their own opener in place of the device (null restores it).
using SerialOpener = std::unique_ptr<SerialPort> (*)(const std::string& name, u32* error);
void setSerialPortOpener(SerialOpener opener);

// The far end of a serial line: a pseudo-terminal whose slave is linked at a
// path (for instance $NX_ROOT/dev/COM1) so a program opens it as a port. The
// slave is set raw and kept open here, so the master never sees a hang-up
// while the near end closes and opens its port again.
class PtyLine {
public:
    // Null with *error when the pseudo-terminal or the link cannot be made.
    // An existing file at linkPath is replaced; its folder is created.
    static std::unique_ptr<PtyLine> create(const std::string& linkPath, u32* error = nullptr);
    ~PtyLine();
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    const std::string& slaveName() const { return slave_; }
    const std::string& linkPath() const { return link_; }
    // A port over the master end (the line's other side). Closing it leaves
    // the line as it is; settings only set its event character.
    std::unique_ptr<SerialPort> masterPort();
    // The slave's current line settings as the near end left them.
    bool slaveSettings(SerialSettings* out);

private:
    PtyLine() = default;
    int master_ = -1;
    int slaveFd_ = -1;
    std::string slave_, link_;
};

}  // namespace Win
