// The simulated board's accessors and register model (see Hardware.h).
//
// Callers: everything that touches the board window or the port space.
// How often: every register access; each takes the board lock once.
//
// The ring transaction model (the address/status word at LRB + 0x1E, the data
// word at LRB + 0x1C):
//
//     Idle --data write--> DataLatched --address write--> Busy
//       ^                                                   |
//       +----- status read after latencyPolls not-ready ----+
//
//   An address write in Idle starts a transaction with the last data written.
//   The transaction's result (status and the data a read gives) is computed
//   from the board model when it starts; it becomes visible when the status
//   read completes it. While "hang" is set a transaction never completes.
//
// Never: touch the file outside the board lock; leave the lock held on a
// return path (guards release it).
#include "Hardware.h"
#include "MailboxModel.h"

#include "Win32.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace Hw {
namespace {

// Keeps the whole simulated board in one named shared mapping, so that processes in the same
// namespace see the same registers, models and trace. create() makes or renews the mapping; the
// accessors only open an existing one, through file(). An access is checked for width and range,
// takes the board lock, and goes through windowAccess, which picks a register model or plain bytes
// and then records it. The with...Model functions give callers the model state under that same
// lock.
constexpr u32 kMagic = 0x4E584857;  // "WHXN"
constexpr u32 kVersion = 2;
constexpr char kFileName[] = "HwBoardWindow";
constexpr char kLockName[] = "HwBoardLock";

// Register offsets inside the window (LRB block).
constexpr u32 kRegData = kLrbOffset + 0x1C;
constexpr u32 kRegAddress = kLrbOffset + 0x1E;
constexpr u32 kRegAnalog = kLrbOffset + 0x2A;
constexpr u32 kRegAnalogSel = kLrbOffset + 0x2B;
constexpr u32 kRegAnalogDelay = kLrbOffset + 0x27;
constexpr u32 kRegKeys = kLrbOffset + 0x30;
constexpr u32 kKeyRowRam = 0x1F000;  // dual-port key row r at + 2 r

// The shared file. Offsets: header 0..31, window, ports, model, trace, log.
struct BoardFile {
    // Magic, version and size are compared on every open, so a process with a different layout
    // doesn't work on this file.
    u32 magic;
    u32 version;
    u32 sizeBytes;
    u32 traceOn;
    u32 traceTotal;      // accesses traced since the last clear
    u32 violationTotal;  // violations since the last clear
    u32 reserved[2];
    u8 window[kWindowBytes];
    u8 ports[kPortBytes];
    RingModel ring;
    TraceEntry trace[kTraceEntries];
    Violation violations[kViolationEntries];
    MailboxModel mailbox;  // board kind, FPGA nodes (MailboxModel.h)
    KeyModel keys;         // key matrix, analog converter, memory-key device
};
static_assert(offsetof(BoardFile, window) == 32);

struct View {
    std::mutex m;                      // guards opening in this process
    // Atomic because file() reads it without taking the mutex.
    std::atomic<BoardFile*> file{nullptr};
    // Comparing this address is the quick test for an unchanged namespace; the text in ns decides
    // when the address differs.
    const std::string* nsOf = nullptr; // the namespace name the view belongs to
    std::string ns;
    Win::Handle mapping = nullptr;
    Win::Handle lock = nullptr;
};
View& view() {
    static View* v = new View;  // never destroyed: accessors may run at exit
    return *v;
}

void closeLocked(View& v) {
    // Emptying the pointer first sends later callers of file() to the mutex instead of the old
    // mapping.
    BoardFile* f = v.file.exchange(nullptr);
    if (f) Win::unmapView(f);
    if (v.mapping) Win::closeHandle(v.mapping);
    if (v.lock) Win::closeHandle(v.lock);
    v.mapping = v.lock = nullptr;
    v.nsOf = nullptr;
    v.ns.clear();
}

void initFile(BoardFile* f) {
    std::memset(f, 0, sizeof *f);
    f->magic = kMagic;
    f->version = kVersion;
    f->sizeBytes = sizeof(BoardFile);
    f->traceOn = 1;
    std::memset(f->window + kLrbOffset + 0x24, 0xFF, 3);  // no board type until set
    // An idle ring answers with lastStatus, so a status read before the first transaction shows
    // done, not an endless 0.
    f->ring.lastStatus = 0x01;
}

bool openLocked(View& v, bool createIt) {
    const std::string& ns = Win::nsName();
    // The same name at a new address keeps the mapping and just refreshes nsOf. With createIt the
    // view is closed and opened again, so that the header check below runs.
    if (v.file.load() && (v.nsOf == &ns || v.ns == ns)) {
        v.nsOf = &ns;
        if (!createIt) return true;
    }
    closeLocked(v);
    Win::Handle map = nullptr;
    bool created = false;
    if (createIt) map = Win::createMapping(kFileName, sizeof(BoardFile), &created);
    else map = Win::openMapping(kFileName);
    if (!map) return false;
    // Checked before the view is used, since a smaller mapping would put the later fields outside
    // it.
    if (Win::mappingSize(map) < sizeof(BoardFile)) {
        Win::closeHandle(map);
        return false;
    }
    auto* f = static_cast<BoardFile*>(Win::mapView(map));
    Win::Handle lock = f ? Win::createMutex(kLockName, false) : nullptr;
    if (!f || !lock) {
        if (f) Win::unmapView(f);
        Win::closeHandle(map);
        return false;
    }
    if (createIt) {
        // The lock makes creators take turns: the second one finds a complete header and keeps the
        // contents. A fresh mapping or a header that doesn't match is filled anew.
        Win::waitOne(lock, Win::kInfinite);
        if (created || f->magic != kMagic || f->version != kVersion || f->sizeBytes != sizeof(BoardFile))
            initFile(f);
        Win::releaseMutex(lock);
    } else if (f->magic != kMagic || f->version != kVersion || f->sizeBytes != sizeof(BoardFile)) {
        // A plain open never repairs a file that doesn't match; it lets go of everything and the
        // caller sees no board.
        Win::unmapView(f);
        Win::closeHandle(lock);
        Win::closeHandle(map);
        return false;
    }
    v.mapping = map;
    v.lock = lock;
    v.ns = ns;
    v.nsOf = &ns;
    // Stored last, because a reader that finds this pointer without the mutex goes on to use lock
    // and nsOf.
    v.file.store(f);
    return true;
}

// The file of this namespace, opened on first use; null without a board.
BoardFile* file() {
    View& v = view();
    BoardFile* f = v.file.load(std::memory_order_acquire);
    if (f && v.nsOf == &Win::nsName()) return f;
    std::lock_guard<std::mutex> g(v.m);
    // A failed open isn't remembered, so a board created later is found by the next access.
    return openLocked(v, false) ? v.file.load() : nullptr;
}

// Holds the board lock for a scope.
class BoardLock {
public:
    explicit BoardLock(BoardFile* f) : f_(f) {
        if (f_) Win::waitOne(view().lock, Win::kInfinite);  // abandoned: owned all the same
    }
    ~BoardLock() {
        if (f_) Win::releaseMutex(view().lock);
    }
    BoardLock(const BoardLock&) = delete;
    BoardLock& operator=(const BoardLock&) = delete;

private:
    BoardFile* f_;
};

u32 loadLe(const u8* p, u32 bytes) {
    u32 v = 0;
    // The lowest address holds the lowest byte: 34 12 loads as 0x1234. At most 4 bytes fit the
    // result.
    for (u32 i = 0; i < bytes; ++i) v |= static_cast<u32>(p[i]) << (8 * i);
    return v;
}
void storeLe(u8* p, u32 v, u32 bytes) {
    for (u32 i = 0; i < bytes; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

void trace(BoardFile* f, u8 kind, u32 address, u32 value, u32 bytes) {
    // The number is taken even while recording is off, so entries recorded later show a gap in
    // seq.
    const u32 seq = f->traceTotal++;
    if (!f->traceOn) return;
    // The array is a ring, and a new entry replaces the oldest once it is full.
    TraceEntry& e = f->trace[seq % kTraceEntries];
    e = TraceEntry{seq, address, value, kind, static_cast<u8>(bytes), 0};
}

void violation(BoardFile* f, u32 kind, u32 address, u32 value) {
    const u32 n = f->violationTotal++;
    f->violations[n % kViolationEntries] =
        Violation{f->traceTotal - 1, kind, address, value, Win::currentProcessId(), 0};
}

// The node status word of a board (bits 0-2 type id or id << 5, 3 fault, 4 power).
u16 nodeStatusWord(RingBoard& b) {
    // An empty slot reads as 7. A type id below 8 sits in the low three bits, while 9 becomes
    // 0x120.
    u16 word = 7;
    if (b.installed) word = b.typeId < 8 ? b.typeId : static_cast<u16>(b.typeId << 5);
    if (b.installed && (b.fault || b.pendingBusy)) word |= 0x08;
    if (b.installed && b.power) word |= 0x10;
    // Reading the word clears the pending busy mark, so a busy channel select shows in the fault
    // bit once.
    b.pendingBusy = 0;
    return word;
}

bool isAnalogInput(const RingBoard& b) { return b.typeId == 4 || b.typeId == 1; }  // AI, AHI

// Computes the result of a transaction at its start.
void startTransaction(RingModel& r, u16 address, u16 data) {
    ++r.transactions;
    r.lastAddress = address;
    r.state = kRingBusy;
    r.pollsLeft = r.latencyPolls;
    u16 st = 0x01;
    // The faults are tried in a fixed order and the first one set decides the status. A CRC error
    // is used up only by a transaction that gets as far as its test.
    if (r.fpgaFault) {
        st = 0x81;
    } else if (r.ringOpen) {
        st = 0x05;
    } else if (r.crcErrors) {
        --r.crcErrors;
        st = 0x03;
    } else {
        // The address packs node in bits 0-4, register in bits 8-10, board in bits 11-13 and the
        // write flag in bit 14. For example 0x5A03 is a write to node 3, board 3, register 2.
        RingNode& n = r.nodes[address & 0x1F];
        RingBoard& b = n.boards[(address >> 11) & 7];
        const u32 off = (address >> 8) & 7;
        const bool out = (address & 0x4000) != 0;
        if (!n.present) {
            st = 0x09;
        } else if (!out && off == 7) {
            r.dataOut = nodeStatusWord(b);  // the board's status register
        } else if (!b.installed) {
            st = 0x21;
        } else if (out && isAnalogInput(b)) {
            // The channel is stored even when the board is busy. A later read of an analog input
            // returns this channel and ignores the register number.
            b.selChan = static_cast<u8>(data & 7);  // channel select
            if (b.busy) {
                // Each select uses up one busy count, except that kBusyForever stays as it is.
                if (b.busy != kBusyForever) --b.busy;
                b.pendingBusy = 1;
                st = 0x21;
            }
        } else if (out) {
            b.out[off] = data;
            ++b.writes;
        } else {
            r.dataOut = b.in[isAnalogInput(b) ? b.selChan & 7 : off];
        }
        // A fault or power mark turns a good 0x01 into 0x21. Reading the status word is left out,
        // so the caller can fetch the cause without being signalled again.
        if (st == 0x01 && b.installed && (b.fault || b.power) && !(!out && off == 7)) st |= 0x20;
    }
    r.pendingStatus = st;
}

u16 statusRead(RingModel& r) {
    if (r.state != kRingBusy) return r.lastStatus;
    if (r.hang) return 0;
    // With pollsLeft at 2, two reads return 0 and the third completes the transaction. Reads after
    // that repeat lastStatus.
    if (r.pollsLeft) {
        --r.pollsLeft;
        return 0;
    }
    r.state = kRingIdle;
    r.lastStatus = r.pendingStatus;
    return r.lastStatus;
}

// The rows raised by a one-hot select byte.
u8 selectedRows(const KeyModel& k) {
    u8 bits = 0;
    // Several select bits combine their rows by OR: 0x05 gives rows 0 and 2 together.
    for (u32 r = 0; r < 8; ++r)
        if (k.select & (1u << r)) bits |= k.rows[r];
    return bits;
}

// The key column register: answers one read late after a select.
u8 keyColumnRead(KeyModel& k) {
    ++k.columnReads;
    // The first read after a select returns what the previous read latched, and the second returns
    // the newly selected rows. A scan therefore has to read twice.
    const u8 before = k.latch;
    k.latch = selectedRows(k);
    const bool first = k.readsSinceSelect == 0;
    // Stopping at 255 keeps the count from wrapping to 0, which would make a late read look like
    // the first.
    if (k.readsSinceSelect < 255) ++k.readsSinceSelect;
    return first ? before : k.latch;
}

void analogStart(BoardFile* f) {
    KeyModel& k = f->keys;
    RingModel& r = f->ring;
    ++r.conversions;
    k.started = 1;
    k.delayReads = 0;
    // The channel is fixed at the start, so changing the select register during a conversion
    // doesn't affect its result.
    k.convChannel = f->window[kRegAnalogSel] & 1;
    ++k.conversionsByChannel[k.convChannel];
    // The old result is kept because analogData goes on returning it until enough delay reads have
    // been made.
    k.previous = k.result;
    k.result = r.analogIn[k.convChannel];
}

u8 analogData(BoardFile* f) {
    KeyModel& k = f->keys;
    // Before any conversion has been started, the register follows the selected input directly.
    if (!k.started) return f->ring.analogIn[f->window[kRegAnalogSel] & 1];
    // With analogDelayReads at 3, data reads give the previous result until the delay register has
    // been read three times.
    if (k.delayReads < k.analogDelayReads) {
        ++k.busyReads;
        return k.previous;
    }
    return k.result;
}

// One access of the window; the register model for the acting registers.
void windowAccess(BoardFile* f, u32 offset, u8* data, u32 bytes, bool write) {
    RingModel& r = f->ring;
    u32 value = write ? loadLe(data, bytes) : 0;
    const u32 phys = kWindowPhys + offset;
    // The mailbox model is asked first, and when it returns true no other branch runs. The shared
    // value carries the data in for a write and out for a read. The register branches below also
    // test the width, so other widths at those offsets fall through to plain bytes.
    if (mailboxModelAccess(f->mailbox, offset, bytes, write, &value)) {
    } else if (bytes == 2 && offset == kRegAddress) {
        if (write) {
            // The violation is only recorded: the new transaction still replaces the one in
            // progress.
            if (r.state == kRingBusy) violation(f, kCommandWhileBusy, phys, value);
            startTransaction(r, static_cast<u16>(value), r.dataLatch);
        } else {
            if (r.state == kRingDataLatched) violation(f, kStatusBeforeAddress, phys, 0);
            value = statusRead(r);
        }
    } else if (bytes == 2 && offset == kRegData) {
        if (write) {
            // While busy the state must stay busy, or the running transaction would never
            // complete. The new data is latched all the same and goes with the next address write.
            if (r.state == kRingBusy) violation(f, kDataWriteWhileBusy, phys, value);
            else r.state = kRingDataLatched;
            r.dataLatch = static_cast<u16>(value);
        } else {
            if (r.state == kRingBusy) violation(f, kDataReadWhileBusy, phys, 0);
            value = r.dataOut;
        }
    } else if (bytes == 1 && offset == kRegAnalog) {
        if (write) analogStart(f);
        else value = analogData(f);
    } else if (bytes == 1 && offset == kRegKeys) {
        if (write) {
            f->keys.select = static_cast<u8>(value);
            f->keys.readsSinceSelect = 0;
            // Writing 0 selects no row, so it isn't counted as a select.
            if (value != 0) ++f->keys.selects;
        } else {
            value = keyColumnRead(f->keys);
        }
    } else if (bytes == 1 && offset == kRegAnalogDelay && !write) {
        // These reads are what moves a conversion forward. The count stops at its maximum instead
        // of wrapping, which would make a finished conversion look unfinished.
        if (f->keys.delayReads < 0xFFFFFFFFu) ++f->keys.delayReads;
        value = f->window[offset];
    } else if (write) {
        storeLe(f->window + offset, value, bytes);
    } else {
        value = loadLe(f->window + offset, bytes);
    }
    // Recorded after the access has been carried out, so that a read is traced with the value it
    // returned.
    trace(f, write ? kTraceMemWrite : kTraceMemRead, phys, value, bytes);
    if (!write) storeLe(data, value, bytes);
}

bool validWidth(u32 bytes) { return bytes == 1 || bytes == 2 || bytes == 4; }

bool mem(u32 phys, u8* data, u32 bytes, bool write) {
    BoardFile* f = validWidth(bytes) ? file() : nullptr;
    // Subtracting on both sides avoids an overflow that phys + bytes could have near the top of
    // the range. A 4-byte access may start no later than kWindowBytes - 4.
    if (!f || phys < kWindowPhys || phys - kWindowPhys > kWindowBytes - bytes) {
        // A failed read gives zeros, but with an invalid width the buffer's size is unknown and it
        // is left alone.
        if (!write && validWidth(bytes)) std::memset(data, 0, bytes);
        return false;
    }
    BoardLock g(f);
    windowAccess(f, phys - kWindowPhys, data, bytes, write);
    return true;
}

bool port(u32 p, u8* data, u32 bytes, bool write) {
    BoardFile* f = validWidth(bytes) ? file() : nullptr;
    if (!f || p >= kPortBytes || p > kPortBytes - bytes) {
        if (!write && validWidth(bytes)) std::memset(data, 0, bytes);
        return false;
    }
    BoardLock g(f);
    // Ports are plain storage with no register model behind them: a read returns the bytes last
    // written.
    if (write) std::memcpy(f->ports + p, data, bytes);
    else std::memcpy(data, f->ports + p, bytes);
    trace(f, write ? kTracePortWrite : kTracePortRead, p, loadLe(data, bytes), bytes);
    return true;
}

}  // namespace

bool present() { return file() != nullptr; }
u32 windowBase() { return present() ? kWindowPhys : 0xFFFFFFFFu; }

bool memRead(u32 phys, void* out, u32 bytes) { return mem(phys, static_cast<u8*>(out), bytes, false); }
bool memWrite(u32 phys, const void* in, u32 bytes) {
    u8 tmp[4] = {};
    // Copied only for a valid width, since tmp holds 4 bytes. With any other width mem() refuses
    // the call before it looks at the data.
    if (validWidth(bytes)) std::memcpy(tmp, in, bytes);
    return mem(phys, tmp, bytes, true);
}
u8 read8(u32 phys) {
    u8 v = 0;
    memRead(phys, &v, 1);
    return v;
}
u16 read16(u32 phys) {
    // Without a board this stays zero, so a caller that must tell a missing board from a zero word
    // should use memRead's result.
    u8 b[2] = {};
    memRead(phys, b, 2);
    return static_cast<u16>(loadLe(b, 2));
}
u32 read32(u32 phys) {
    u8 b[4] = {};
    memRead(phys, b, 4);
    return loadLe(b, 4);
}
void write8(u32 phys, u8 value) { memWrite(phys, &value, 1); }
void write16(u32 phys, u16 value) {
    u8 b[2];
    // Storing byte by byte keeps the window little-endian whatever the host's byte order.
    storeLe(b, value, 2);
    memWrite(phys, b, 2);
}
void write32(u32 phys, u32 value) {
    u8 b[4];
    storeLe(b, value, 4);
    memWrite(phys, b, 4);
}

bool portRead(u32 p, void* out, u32 bytes) { return port(p, static_cast<u8*>(out), bytes, false); }
bool portWrite(u32 p, const void* in, u32 bytes) {
    u8 tmp[4] = {};
    if (validWidth(bytes)) std::memcpy(tmp, in, bytes);
    return port(p, tmp, bytes, true);
}

std::vector<TraceEntry> traceSnapshot() {
    std::vector<TraceEntry> out;
    BoardFile* f = file();
    if (!f) return out;
    BoardLock g(f);
    const u32 total = f->traceTotal;
    const u32 n = total < kTraceEntries ? total : kTraceEntries;
    out.reserve(n);
    // With 4 slots and a total of 10 this returns numbers 6 to 9 from slots 2, 3, 0 and 1, oldest
    // first.
    for (u32 i = total - n; i != total; ++i) out.push_back(f->trace[i % kTraceEntries]);
    return out;
}

u32 traceTotal() {
    BoardFile* f = file();
    if (!f) return 0;
    BoardLock g(f);
    return f->traceTotal;
}

void traceClear() {
    BoardFile* f = file();
    if (!f) return;
    BoardLock g(f);
    // Numbering starts again at 0, so sequence numbers from before and after a clear can't be
    // compared.
    f->traceTotal = 0;
    std::memset(f->trace, 0, sizeof f->trace);
}

void setTraceEnabled(bool on) {
    BoardFile* f = file();
    if (!f) return;
    BoardLock g(f);
    f->traceOn = on ? 1 : 0;
}

u32 violationCount() {
    BoardFile* f = file();
    if (!f) return 0;
    BoardLock g(f);
    return f->violationTotal;
}

std::vector<Violation> violations() {
    std::vector<Violation> out;
    BoardFile* f = file();
    if (!f) return out;
    BoardLock g(f);
    const u32 total = f->violationTotal;
    const u32 n = total < kViolationEntries ? total : kViolationEntries;
    // Same ring order as the trace: the oldest entry still held comes first.
    for (u32 i = total - n; i != total; ++i) out.push_back(f->violations[i % kViolationEntries]);
    return out;
}

void violationsClear() {
    BoardFile* f = file();
    if (!f) return;
    BoardLock g(f);
    // The old entries stay in the array, but a total of 0 keeps violations() from returning them.
    f->violationTotal = 0;
}

bool withModel(const std::function<void(RingModel&)>& fn) {
    BoardFile* f = file();
    if (!f) return false;
    BoardLock g(f);
    // The callback runs with the board lock held, so its changes appear to others as one step and
    // it should be short. Without a board it isn't called.
    fn(f->ring);
    return true;
}

bool withMailboxModel(const std::function<void(MailboxModel&)>& fn) {
    BoardFile* f = file();
    if (!f) return false;
    BoardLock g(f);
    fn(f->mailbox);
    return true;
}

bool withKeyModel(const std::function<void(KeyModel&)>& fn) {
    BoardFile* f = file();
    if (!f) return false;
    BoardLock g(f);
    fn(f->keys);
    return true;
}

bool setKeyRow(u32 row, u8 bits) {
    BoardFile* f = row < kKeyRows ? file() : nullptr;
    if (!f) return false;
    BoardLock g(f);
    f->keys.rows[row] = bits;
    // The row is kept twice: the model copy answers the column register, and this byte serves
    // direct reads. Row 3 lies at 0x1F006.
    f->window[kKeyRowRam + 2 * row] = bits;
    return true;
}

bool memKeyPresent() {
    BoardFile* f = file();
    if (!f) return false;
    BoardLock g(f);
    return f->keys.memKeyAbsent == 0;
}

bool memKeyCall(u32 function, u32 argument, u32* value, u32* status) {
    // These values stand when the board, the device or the function is missing: the call returns
    // false with status 0 and value 0xFFFFFFFF.
    u32 v = 0xFFFFFFFFu, st = 0;
    bool ok = false;
    BoardFile* f = file();
    if (f) {
        BoardLock g(f);
        KeyModel& k = f->keys;
        if (!k.memKeyAbsent) {
            ok = true;
            switch (function) {
            case 0: v = kWindowPhys; break;
            case 1: v = argument < kKeyRows ? k.rows[argument] : 0; break;
            case 2:
                v = 0;
                // A refused call still returns true and is counted; only the zero status shows the
                // refusal. The filter mask keeps its old value.
                if (!k.memKeyRefuse) {
                    // Only four bits are kept, so an argument of 0x1F stores 15, and function 4
                    // reads that back.
                    k.filterMask = argument & 15;
                    st = kMemKeyStatusOk;
                }
                break;
            case 4:
                v = k.memKeyRefuse ? 0 : k.filterMask & 15;
                st = k.memKeyRefuse ? 0 : kMemKeyStatusOk;
                break;
            default: ok = false; break;
            }
            if (ok) ++k.memKeyCalls;
        }
    }
    if (value) *value = ok ? v : 0xFFFFFFFFu;
    if (status) *status = st;
    return ok;
}

bool create() {
    View& v = view();
    std::lock_guard<std::mutex> g(v.m);
    // Runs the full open even if the board is already open here, and a file with a matching header
    // keeps its contents.
    return openLocked(v, true);
}

void close() {
    View& v = view();
    std::lock_guard<std::mutex> g(v.m);
    // Drops only this process's view. A later access opens the board again if the mapping still
    // exists.
    closeLocked(v);
}

}  // namespace Hw
