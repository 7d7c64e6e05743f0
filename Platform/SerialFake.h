// A fake serial device for unit tests: ports by name whose lines are plain
// objects the test drives. A line records every byte written and every call
// the port layer receives, hands out the bytes the test puts on it (each one
// from a time on, so a scripted peer can answer in virtual time), and can be
// told to stall writes, to refuse settings or opens, or to report its status
// as unreadable.
//
// Callers: tests only (installed with FakeSerial::install, which replaces the
// device opener of Serial.h until the FakeSerial is destroyed).
// Never: wait in real time for a stalled write (it reports the time-out at
// once and records the time-out it was given).
#pragma once

#include "Serial.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Win {

class FakeSerialLine {
public:
    // ---- what the test sets -----------------------------------------------------
    // Bytes the port receives, readable once clock() reaches atMs.
    void putRx(const void* data, u32 n, u32 atMs = 0);
    void putRx(const std::string& s, u32 atMs = 0) { putRx(s.data(), static_cast<u32>(s.size()), atMs); }
    bool stallWrites = false;       // every write times out
    u32 stallCount = 0;             // or only the next N writes
    bool refuseSettings = false;
    bool refuseOpen = false;
    bool failStatus = false;        // queuedBytes answers -1
    bool failPurge = false;
    bool failEventMask = false;
    // The time the rx bytes are measured against (virtual time); null = 0.
    std::function<u32()> clock;
    // Called with every write's bytes (outside the line's lock), e.g. a
    // scripted modem that answers with putRx.
    std::function<void(const std::string&)> onWrite;

    // ---- what the test reads -------------------------------------------------------
    std::string written();          // every byte written so far
    void clearWritten();
    u32 opens = 0, closes = 0, purges = 0, writes = 0, stalls = 0;
    u32 lastWriteTimeoutMs = 0;
    u32 inQueue = 0, outQueue = 0;
    u32 eventMask = 0;
    std::vector<u32> maskHistory;
    SerialSettings settings{};      // as last accepted
    bool dtrRaised = false;
    bool isOpen = false;

    std::mutex m;
    std::condition_variable cv;

private:
    friend class FakeSerialPort;
    struct Chunk {
        std::vector<u8> bytes;
        u32 atMs;
    };
    u32 nowLocked() { return clock ? clock() : 0; }
    u32 availableLocked();
    std::deque<Chunk> rx_;
    std::string written_;
    u32 pendingEvents_ = 0;
    u32 generation_ = 0;
};

// The registry of fake lines by port name ("COM1" ...). While one exists,
// openSerialPort opens fake ports only.
class FakeSerial {
public:
    FakeSerial();
    ~FakeSerial();
    FakeSerial(const FakeSerial&) = delete;
    FakeSerial& operator=(const FakeSerial&) = delete;
    // The line of a name (made on first use; a name never asked for does not exist).
    FakeSerialLine& line(const std::string& name);
    bool exists(const std::string& name);

private:
    friend std::unique_ptr<SerialPort> fakeOpen(const std::string& name, u32* error);
    std::mutex m_;
    std::map<std::string, std::unique_ptr<FakeSerialLine>> lines_;
};

}  // namespace Win
