// The serial transports: data-link frames on a serial line, framed with the
// 0xF0 escape (SerialFrame.h). One SerialTransport is one end of such a line:
// the open port, a receiver thread that unframes the bytes and hands each
// frame to the engine (the deliver hook), the wake-up semaphore the engine's server thread
// sleeps on, and the write with its stall recovery. The three records COM1
// (channel type 4), COM2 (5) and the configured port (8, "COM%d" from
// COM/PORT) are three transports of this one class (DevCom1.cpp, DevCom2.cpp,
// DevSer.cpp).
//
// Callers: the engine through the Driver slots (DevCtrl and DevWrite from
// DLServer; DevResume from any thread of any process that queues a packet;
// DevInit in every process; DevOpen and DevClose in the channel server), the
// receiver thread, and the CN stand-in, which runs one over its end of a
// pseudo-terminal.
//
// Open:   port held by another transport of the system (hComDevice) -> 0, nothing
//         opened; else open the port exclusive, event mask = the end byte,
//         queues 10,240, 8N1 raw at COM/BAUD, no flow control, DTR and RTS
//         off, hComDevice set; dial the modem; start the receiver.
// Close:  receiver stopped (mask cleared, joined), modem hung up, port
//         closed, hComDevice cleared; the semaphore is released once (wakes
//         DLServer) and kept: it lives as long as the process, since the
//         server thread may still be waiting on it.
// Write:  encoded frame written within the stall limit, the larger of
//         4,000 ms and 1.5 times the frame's time on the line (slow rates),
//         else 4215 and the transport is closed, NumLock toggled four times
//         with 500 ms pauses (a hook that does nothing here), and opened again.
// Receiver (per comm event): holds back while a write runs (at most
//         5,000 ms); wakes only for the end byte; reads at most 2,014 bytes
//         of what is queued (an event with nothing queued reads and purges
//         nothing: its bytes were taken by the read before); each end byte
//         with a size field in 6 .. 1,006 queues the frame and wakes the
//         engine.
//
// Never: block in DevWrite past the stall limit; queue a frame whose size
// field is outside 6 .. 1,006; close the semaphore while the process lives.
#pragma once

#include "DataLink.h"
#include "SerialFrame.h"
#include "Serial.h"
#include "Win32.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct SerialConfig {
    u32 fixedPort = 0;               // 1, 2; 0 = "COM%d" from COM/PORT at every open
    std::string semaphoreName;       // empty: an unnamed semaphore of this process
    bool readSettings = true;        // baud rate from COM/BAUD at open
    u32 baudRate = 115200;           // when not read from the settings
    bool useModem = true;            // dial and hang up (COM/MODEM decides)
    bool claimShared = true;         // hComDevice in the shared area
    u32 stallLimitMs = 0;            // 0: serialStallLimitMs of the frame
    u32 numLockPauseMs = 500;
    void (*toggleNumLock)() = nullptr;  // null: ToggleNumLock
    // Opens the port by name (null: Win::openSerialPort).
    std::function<std::unique_ptr<Win::SerialPort>(const std::string& name)> openPort;
};

struct SerialCounters {
    std::atomic<u32> opens{0};        // ports opened
    std::atomic<u32> openSkipped{0};  // opens refused because another holds a port
    std::atomic<u32> framesQueued{0};
    std::atomic<u32> framesDropped{0};  // end bytes with a size field out of bounds
    std::atomic<u32> stalls{0};
    std::atomic<u32> writeFailures{0};
    std::atomic<u32> framesSent{0};
    std::atomic<u32> bytesSent{0};
    std::atomic<u32> bytesReceived{0};
};

class SerialTransport {
public:
    SerialTransport() = default;
    ~SerialTransport();
    SerialTransport(const SerialTransport&) = delete;
    SerialTransport& operator=(const SerialTransport&) = delete;

    SerialConfig config;
    TransportHooks hooks;  // what the receiver calls back in the owner (onDatagram unused)
    SerialCounters counters;

    // The slots' bodies (codes as the Driver record promises).
    u32 init();                                        // 0 or 4209
    u32 reset();                                       // 0 or 4210
    u32 open(Driver* d);                               // 0 or 4211
    u32 close(Driver* d);                              // 0
    u32 ctrl(i32* pbCheckTimeout);                     // 0
    u32 resume();                                      // nonzero on success
    u32 read(TS_FRAME* f, u32* n);                     // 0: the last frame unframed
    u32 write(Driver* d, const TS_FRAME* f, u32* n);   // 0 or 4215

    bool isOpen() const { return port_ != nullptr; }
    bool receiverRunning() const { return receiver_.joinable(); }
    Win::Handle semaphore() const { return sem_; }

private:
    void receiverLoop(Win::SerialPort* port);
    static void onFrame(void* self, const u8* frame, u32 size);
    bool claimDevice();
    void releaseDevice();

    std::mutex m_;                        // init's handles
    Win::Handle sem_ = nullptr;           // kept for the process's lifetime
    Win::Handle evWakeUpRx_ = nullptr;    // EvWakeUpRx: auto reset, after each write
    std::unique_ptr<Win::SerialPort> port_;
    std::thread receiver_;
    std::atomic<bool> bReceiverExit_{false};
    std::atomic<bool> bDoingWriteFile_{false};
    bool claimed_ = false;                // this transport set hComDevice
    u32 lineBaud_ = 0;                    // the open line's rate (stall limits)
    serialframe::Unframer unframer_;      // HwFrame and its position (receiver only)
    u32 HwFrameLen_ = 0;                  // receiver only
    u8 encoded_[serialframe::maxEncoded(kFrameMaxBytes)];  // DLServer only
};

// The stall limit of a write of lineBytes at baud (8N1, 10 bits a byte).
u32 serialStallLimitMs(u32 baud, u32 lineBytes);

// One press and release of NumLock: nothing to press on this system.
void ToggleNumLock();

// A Driver record whose slots call the transport in its Ctx.
Driver makeSerialDriver(SerialTransport* t, const char* name);

// The library's serial transports by channel type (4, 5, 8), and their records.
SerialTransport& librarySerialTransport(u32 channelType);
extern Driver DriverCOM1;
extern Driver DriverCOM2;
extern Driver DriverSER;
