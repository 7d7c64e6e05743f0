// The CN stand-in's remote services on channel 0 (see cnsim_kras.h): the
// dispatcher, the CN's own state the services read and write (permission,
// script line, key rows, jumper, debug channel, machine information, clock,
// shutdown flags), its I/O port space, the simulated reset, the scripted
// faults per opcode and the transcript.
//
// Control commands (one line each, answered "ok ..." or "error ..."):
//   krasfault error OP CODE [N] | krasfault delay OP MS [N] |
//   krasfault silent OP [N] | krasfault clear
//     N is how many requests with that opcode the fault hits (default 1,
//     0 = all). silent sends nothing back.
//   krasset permission V | scriptline V | jumper V | debug V | softkey HEX |
//           shutdown A B | resetsilence MS
//   krasget NAME   (the names above, plus time, resets, lastreset, signals,
//                   formats)
// Reset (RESET_CPU): nothing is answered; the CN then drops every datagram for
// resetsilence ms (default 600) and afterwards accepts the library's
// synchronisation (its link engine does that by itself).
//
// Callers: the CN's data-link thread (serveKras, once per request), the
// control thread (krasCommand), cnsim's main loop (krasTick).
// Never: answer past the reply's capacity; read a request past its length;
// touch memory outside the CN's image.
#include "cnsim_kras.h"
#include "cnsim_chk.h"

#include "Kras.h"
#include "cnsim_defcn.h"
#include "cnsim_iotab.h"
#include "cnsim_mem.h"
#include "cnsim_syserr.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace cnsim {

namespace {

// Ports run from 0 to 0xFFFF, one byte each. The port services check their bounds against the size
// of the vector built from this constant, so changing it here moves their limit too.
constexpr u32 kPortSpaceBytes = 0x10000;
constexpr u32 kDefaultResetSilenceMs = 600;
// Transcript lines kept in memory (the newest; the file keeps them all).
constexpr size_t kKeptLines = 4096;

// One scripted fault. value is the error code for kError and the milliseconds for kDelay; kSilent
// does not use it. Rules stay in the order they were added, and takeFault uses the oldest match
// first.
struct KrasFault {
    enum Kind : u8 { kNone, kError, kDelay, kSilent };
    Kind kind = kNone;
    u8 opCode = 0;
    u32 value = 0;
    u32 count = 0;  // 0 = every request
};

// What a reset of the stand-in (krasReset) restores.
struct KrasValues {
    u8 permission = 2;
    u32 scriptLine = 0;
    u8 softkeys[16] = {};
    u8 jumper = 0x5A;
    u8 debugChannel = 0;
    i32 shuttingDown = 0, powerFailed = 0;
    u8 time[16] = {};
    u32 resets = 0, lastReset = 0, signals = 0, formats = 0, lastSignalTimeout = 0;
    u32 resetSilenceMs = kDefaultResetSilenceMs;
    std::vector<u8> ports = std::vector<u8>(kPortSpaceBytes, 0);
    std::vector<KrasFault> faults;
    // Reset in progress: the tick at which the silence ends (0 = none), and
    // whether the main loop has started it.
    u32 silenceUntil = 0;
    bool silencePending = false;
    bool silencing = false;
    // The drop percentage in force before the silence began. krasTick puts it back when the
    // silence ends, so a loss rate set for a test outlives a simulated reset.
    u32 savedDropPercent = 0;
};

// Adds what a krasReset must leave alone to the resettable values: the mutex, which cannot be
// assigned, and the open transcript file. A new field belongs in KrasValues if a reset should
// restore it. Every access goes through m, because the link thread, the control thread and the
// main loop share this object.
struct KrasState : KrasValues {
    std::mutex m;
    std::FILE* transcript = nullptr;
    std::vector<std::string> lines;
};

KrasState& state() {
    // Built on the first call, so it does not depend on the order in which other globals are
    // initialised.
    static KrasState s;
    return s;
}

// Takes the first fault scripted for the opcode (its count lowered).
bool takeFault(u8 op, KrasFault* out) {
    KrasState& s = state();
    std::lock_guard<std::mutex> g(s.m);
    for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
        if (it->opCode != op) continue;
        *out = *it;
        // A count of 0 is never lowered, so that rule stays until it is cleared. A count of 2 goes
        // to 1 on the first hit and is erased on the second. The erase invalidates the iterator,
        // which is why the function returns straight afterwards.
        if (it->count != 0 && --it->count == 0) s.faults.erase(it);
        return true;
    }
    return false;
}

// Checks both sizes before a handler touches either buffer. A short request gives kErrInvalidData,
// a reply area that is too small gives kErrInvalidDataLength. Handlers rely on it before calling
// getU32 on the request or subtracting the fixed part from its length.
u32 need(const KrasCall& c, u32 requestBytes, u32 replyBytes) {
    if (c.requestLength < requestBytes) return kErrInvalidData;
    if (c.replyCapacity < replyBytes) return kErrInvalidDataLength;
    return 0;
}

// Runs f with the state locked and returns its result, so f has to yield a u32 even when there is
// nothing to report. The mutex is not recursive: f must not call anything that locks the state
// again, such as takeFault or note.
template <class F>
u32 withState(F&& f) {
    KrasState& s = state();
    std::lock_guard<std::mutex> g(s.m);
    return f(s);
}

// Sends a finished block as the whole reply. replyLength is set only once the block is known to
// fit, so a refusal leaves it at 0.
u32 replyBytes(KrasCall& c, const void* data, u32 n) {
    if (u32 e = need(c, 0, n)) return e;
    std::memcpy(c.reply, data, n);
    c.replyLength = n;
    return 0;
}

// ---- handlers ------------------------------------------------------------------------

u32 serveInitSignal(KrasCall& c) {
    if (u32 e = need(c, 4, 0)) return e;
    return withState([&](KrasState& s) {
        ++s.signals;
        s.lastSignalTimeout = getU32(c.request);
        return 0u;
    });
}

// Overwrites the CN's whole memory image with zeros, then counts the format. The memory is written
// before the state is locked, so the lock is held for the counter alone.
u32 serveFormat(KrasCall&) {
    std::vector<u8> zeros(memBytes(), 0);
    memPoke(memBase(), zeros.data(), static_cast<u32>(zeros.size()));
    return withState([](KrasState& s) {
        ++s.formats;
        return 0u;
    });
}

u32 serveSoftkey(KrasCall& c) {
    u8 rows[16];
    // The rows are copied out under the lock and the reply is built after it is released, so a
    // softkey command from the control thread cannot change them halfway through.
    withState([&](KrasState& s) {
        std::memcpy(rows, s.softkeys, 16);
        return 0u;
    });
    return replyBytes(c, rows, 16);
}

// Only records the reset and its one-byte argument. The silence itself starts at the next
// krasTick, which has the Cn whose drop rate must change. krasDecode suppresses the answer when
// this returns 0.
u32 serveReset(KrasCall& c) {
    if (u32 e = need(c, 1, 0)) return e;
    return withState([&](KrasState& s) {
        ++s.resets;
        s.lastReset = c.request[0];
        s.silencePending = true;
        return 0u;
    });
}

// The request holds a u32 address and a u32 size. The size is checked against the reply capacity
// first, because memPeek writes straight into the reply buffer. Both the plain and the buffered
// read opcode end here.
u32 serveMemRead(KrasCall& c) {
    if (u32 e = need(c, 8, 0)) return e;
    const u32 address = getU32(c.request), size = getU32(c.request + 4);
    if (size > c.replyCapacity) return kErrInvalidDataLength;
    if (!memPeek(address, c.reply, size)) return kErrInvalidResourceOffset;
    c.replyLength = size;
    return 0;
}

u32 serveMemWrite(KrasCall& c) {
    if (u32 e = need(c, 8, 0)) return e;
    const u32 address = getU32(c.request), size = getU32(c.request + 4);
    // need has already ensured at least 8 bytes, so the subtraction cannot wrap. A request of 12
    // bytes carries 4 data bytes, and a size of 5 is refused.
    if (size > c.requestLength - 8) return kErrInvalidDataLength;
    return memPoke(address, c.request + 8, size) ? 0 : kErrInvalidResourceOffset;
}

u32 servePortRead(KrasCall& c) {
    if (u32 e = need(c, 8, 0)) return e;
    const u32 port = getU32(c.request), size = getU32(c.request + 4);
    if (size > 4 || size > c.replyCapacity) return kErrInvalidDataLength;
    return withState([&](KrasState& s) {
        // The sum is taken in 64 bits because port comes from the request. In 32 bits, port
        // 0xFFFFFFFF with size 4 would wrap to 3 and pass. Port 0xFFFE with size 2 ends exactly at
        // 0x10000 and is accepted; size 4 there is refused.
        if (static_cast<u64>(port) + size > s.ports.size()) return kErrNotPresentPort;
        std::memcpy(c.reply, s.ports.data() + port, size);
        c.replyLength = size;
        return 0u;
    });
}

u32 servePortWrite(KrasCall& c) {
    if (u32 e = need(c, 8, 0)) return e;
    const u32 port = getU32(c.request), size = getU32(c.request + 4);
    // At most 4 bytes per access, as for a read, and no more than the request really carries after
    // its 8-byte address and size.
    if (size > 4 || size > c.requestLength - 8) return kErrInvalidDataLength;
    return withState([&](KrasState& s) {
        if (static_cast<u64>(port) + size > s.ports.size()) return kErrNotPresentPort;
        std::memcpy(s.ports.data() + port, c.request + 8, size);
        return 0u;
    });
}

u32 serveJumper(KrasCall& c) {
    // withState returns a u32, so the byte is widened inside the lambda and narrowed again here
    // without loss.
    const u8 j = static_cast<u8>(withState([](KrasState& s) { return static_cast<u32>(s.jumper); }));
    return replyBytes(c, &j, 1);
}

u32 serveDebugChannel(KrasCall& c) {
    if (u32 e = need(c, 1, 0)) return e;
    return withState([&](KrasState& s) {
        s.debugChannel = c.request[0];
        return 0u;
    });
}

u32 serveCnInfo(KrasCall& c) {
    // A CN of the stand-in's own: CPU type, speed MHz, memory and its free
    // parts in bytes, coprocessor, video, hard disk (type), no floppy.
    const u32 values[11] = {586, 400, memBytes(), memBytes(), memBytes(), 1, 0, 1, 2, 0, 0};
    u8 b[44];
    // Entry i lands at offset 4 * i, so the speed of 400 is at offset 4. The order of the array is
    // the wire layout, and the 11 entries fill the 44 bytes exactly.
    for (u32 i = 0; i < 11; ++i) putU32(b + 4 * i, values[i]);
    return replyBytes(c, b, 44);
}

// An empty success is the whole answer: receiving it is what tells the caller that the CN is
// reachable.
u32 serveCheckConnection(KrasCall&) { return 0; }

u32 servePermissionRead(KrasCall& c) {
    const u8 p = static_cast<u8>(withState([](KrasState& s) { return static_cast<u32>(s.permission); }));
    return replyBytes(c, &p, 1);
}

u32 serveShutdown(KrasCall&) {
    return withState([](KrasState& s) {
        s.shuttingDown = 1;
        return 0u;
    });
}

// Replies with two u32 flags, the shutdown at offset 0 and the power failure at offset 4. Both are
// read under one lock, so the pair belongs to the same moment.
u32 serveCheckShutdown(KrasCall& c) {
    u8 b[8];
    withState([&](KrasState& s) {
        putU32(b, static_cast<u32>(s.shuttingDown));
        putU32(b + 4, static_cast<u32>(s.powerFailed));
        return 0u;
    });
    return replyBytes(c, b, 8);
}

u32 servePermissionWrite(KrasCall& c) {
    if (u32 e = need(c, 1, 0)) return e;
    return withState([&](KrasState& s) {
        s.permission = c.request[0];
        return 0u;
    });
}

u32 serveScriptRead(KrasCall& c) {
    u8 b[4];
    putU32(b, withState([](KrasState& s) { return s.scriptLine; }));
    return replyBytes(c, b, 4);
}

u32 serveScriptWrite(KrasCall& c) {
    if (u32 e = need(c, 4, 0)) return e;
    return withState([&](KrasState& s) {
        s.scriptLine = getU32(c.request);
        return 0u;
    });
}

// The 16 bytes are kept exactly as received and not interpreted; krasget time shows them as hex.
u32 serveSetTime(KrasCall& c) {
    if (u32 e = need(c, 16, 0)) return e;
    return withState([&](KrasState& s) {
        std::memcpy(s.time, c.request, 16);
        return 0u;
    });
}

// Two digits per byte, high half first, so 0x5A becomes 5a.
std::string hex(const u8* p, u32 n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (u32 i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

// Writes one transcript line for a request, to memory and to the file if one is open. It takes the
// state lock itself, so it must be called without that lock held.
void note(u8 op, u8 flags, const u8* data, u32 length, u32 code, u32 replyLength, const char* how) {
    constexpr u32 kShownBytes = 32;
    char head[160];
    std::snprintf(head, sizeof head, "T=%u kras op=%u %s flags=%u len=%u -> %s code=%u reply=%u data=",
                  Win::tickCount(), op, krasOpName(op), flags, length, how, code, replyLength);
    // Only the first 32 data bytes are shown, while len= in the head still gives the full length.
    // The hex is appended to a string, so the size of head does not limit it.
    std::string line = head + hex(data, length < kShownBytes ? length : kShownBytes);
    KrasState& s = state();
    std::lock_guard<std::mutex> g(s.m);
    // Dropping the older half at once avoids shifting the vector for each new line. At 4096 lines
    // the oldest 2048 go, so the memory then holds 2049 after the push.
    if (s.lines.size() >= kKeptLines) s.lines.erase(s.lines.begin(), s.lines.begin() + kKeptLines / 2);
    s.lines.push_back(line);
    if (s.transcript) {
        std::fprintf(s.transcript, "%s\n", line.c_str());
        // Flushed per line, so the file can be read while the CN runs and keeps its lines if the
        // process dies.
        std::fflush(s.transcript);
    }
}

}  // namespace

// Ties each opcode to its transcript name and handler; a new service needs a row here to be
// reachable. Keep each opcode to a single row: krasOpName takes the first match but krasDecode the
// last, so a duplicate could be logged under one name and served by another handler.
const KrasOp kKrasOps[] = {
    {INIT_CN_SIGNAL, "INIT_CN_SIGNAL", serveInitSignal},
    {FORMAT_SHARED_MEMORY, "FORMAT_SHARED_MEMORY", serveFormat},
    {INC_SYSTEM_ERROR_MESSAGE, "INC_SYSTEM_ERROR_MESSAGE", serveIncSystemErrorMessage},
    {GET_DEFCN_INFO, "GET_DEFCN_INFO", serveDefcnInfo},
    {READ_SOFTKEY, "READ_SOFTKEY", serveSoftkey},
    {RESET_CPU, "RESET_CPU", serveReset},
    {MEM_LN_READ, "MEM_LN_READ", serveMemRead},
    {MEM_LN_WRITE, "MEM_LN_WRITE", serveMemWrite},
    {MEM_IO_READ, "MEM_IO_READ", servePortRead},
    {MEM_IO_WRITE, "MEM_IO_WRITE", servePortWrite},
    {READ_LRB_JUMPER, "READ_LRB_JUMPER", serveJumper},
    {GET_NUM_IO, "GET_NUM_IO", serveGetNumIo},
    {GET_IO_INFO, "GET_IO_INFO", serveGetIoInfo},
    {CHANGE_DEBUG_CHANNEL, "CHANGE_DEBUG_CHANNEL", serveDebugChannel},
    {READ_CN_INFO, "READ_CN_INFO", serveCnInfo},
    {CHECK_HOST_CONNECTION, "CHECK_HOST_CONNECTION", serveCheckConnection},
    {READ_PERMISSION, "READ_PERMISSION", servePermissionRead},
    {SHUTDOWN_CN, "SHUTDOWN_CN", serveShutdown},
    {CHECK_SHUTDOWN_CN, "CHECK_SHUTDOWN_CN", serveCheckShutdown},
    {WRITE_PERMISSION, "WRITE_PERMISSION", servePermissionWrite},
    {READ_SCRIPTLINE, "READ_SCRIPTLINE", serveScriptRead},
    {WRITE_SCRIPTLINE, "WRITE_SCRIPTLINE", serveScriptWrite},
    {MEM_LN_BUFREAD, "MEM_LN_BUFREAD", serveMemRead},
    {MEM_LN_BUFWRITE, "MEM_LN_BUFWRITE", serveMemWrite},
    {GET_DEFCN_PATH, "GET_DEFCN_PATH", serveDefcnPath},
    {SAVE_CHSUM_VARS, "SAVE_CHSUM_VARS", serveSaveChecksum},
    {SET_SYSTIME, "SET_SYSTIME", serveSetTime},
};
const u32 kNumKrasOps = sizeof kKrasOps / sizeof kKrasOps[0];

const char* krasOpName(u8 op) {
    for (u32 i = 0; i < kNumKrasOps; ++i)
        if (kKrasOps[i].opCode == op) return kKrasOps[i].name;
    return "?";
}

// Decodes one request in data and writes the answer over it in the same buffer. A return of 1
// means the buffer was unusable and is left untouched. On 0 the caller looks at silent first, then
// at replyLength; code is the service's error, 0 for success.
u32 krasDecode(u8* data, u32 length, u32 capacity, u32* replyLength, u32* code, bool* silent) {
    *replyLength = 0;
    *code = 0;
    *silent = false;
    // Even an error reply needs the header plus a 4-byte code, so a smaller buffer could not carry
    // any refusal.
    if (capacity < kServiceHeaderBytes + 4 || length > capacity) return 1;
    const u8 op = length >= 1 ? data[0] : 0;
    const u8 flags = length >= 2 ? data[1] : 0;
    KrasFault f;
    // The fault is taken before the length check, so a malformed request also uses up one of its
    // hits. A request without any bytes counts as opcode 0.
    const bool faulted = takeFault(op, &f);
    if (faulted && f.kind == KrasFault::kSilent) {
        *silent = true;
        return 0;
    }
    // takeFault has released the state lock by now, so the control thread can still work during
    // the sleep. The request is served normally afterwards.
    if (faulted && f.kind == KrasFault::kDelay) std::this_thread::sleep_for(std::chrono::milliseconds(f.value));
    u32 e = 0;
    KrasCall c{op, data + kServiceHeaderBytes, length >= kServiceHeaderBytes ? length - kServiceHeaderBytes : 0,
               nullptr, capacity - kServiceHeaderBytes, 0};
    // The reply is built aside: the request's bytes stay readable meanwhile.
    std::vector<u8> reply(c.replyCapacity);
    c.reply = reply.data();
    if (length < kServiceHeaderBytes) {
        e = kErrInvalidData;
    } else if (faulted && f.kind == KrasFault::kError) {
        // The handler is not run, so the CN's state stays as it was. A scripted value of 0
        // therefore counts as success with no reply data, although no service ran.
        e = f.value;
    } else {
        const KrasOp* handler = nullptr;
        for (u32 i = 0; i < kNumKrasOps; ++i)
            if (kKrasOps[i].opCode == op) handler = &kKrasOps[i];
        e = handler ? handler->serve(c) : kErrFunctionNotImplemented;
        if (c.replyLength > c.replyCapacity) e = kErrInvalidDataLength;
    }
    // Only a reset that succeeded goes unanswered. One that is too short, or that hits a fault
    // with a nonzero code, still gets its error reply.
    if (op == RESET_CPU && e == 0) {
        *silent = true;  // a CN that resets answers nothing
        return 0;
    }
    data[0] = op;
    if (e != 0) {
        // An error reply is the opcode, the error flag and the u32 code after the header. Anything
        // a handler had already put in the side buffer is discarded.
        data[1] = kServiceErrorFlag;
        putU32(data + kServiceHeaderBytes, e);
        *replyLength = kServiceHeaderBytes + 4;
    } else {
        data[1] = 0;
        std::memcpy(data + kServiceHeaderBytes, reply.data(), c.replyLength);
        *replyLength = kServiceHeaderBytes + c.replyLength;
    }
    *code = e;
    (void)flags;
    return 0;
}

// Serves one channel-0 request and records it. The result is the reply length, kNoReply when the
// buffer was unusable, or kDropReply when the CN stays silent because of a fault or a reset.
u32 serveKras(Request& r) {
    const u8 op = r.length >= 1 ? r.data[0] : 0;
    const u8 flags = r.length >= 2 ? r.data[1] : 0;
    const u32 length = r.length;
    // krasDecode writes its reply over r.data, so the request is copied first for the transcript.
    // A length beyond the capacity is not copied.
    std::vector<u8> copy(r.data, r.data + (r.length <= r.capacity ? r.length : 0));
    u32 n = 0, code = 0;
    bool silent = false;
    if (krasDecode(r.data, r.length, r.capacity, &n, &code, &silent) != 0) {
        note(op, flags, copy.data(), static_cast<u32>(copy.size()), 0, 0, "refused");
        return kNoReply;
    }
    const u8* reqData = copy.size() > kServiceHeaderBytes ? copy.data() + kServiceHeaderBytes : nullptr;
    const u32 reqLen = length > kServiceHeaderBytes ? length - kServiceHeaderBytes : 0;
    if (silent) {
        note(op, flags, reqData, reqLen, 0, 0, "silent");
        return kDropReply;
    }
    note(op, flags, reqData, reqLen, code, n >= kServiceHeaderBytes ? n - kServiceHeaderBytes : 0,
         code ? "error" : "ok");
    return n;
}

// Carries the reset silence out by setting the link's drop rate to 100 percent and later restoring
// it. It must be called repeatedly, since the silence begins and ends only on a call.
void krasTick(Cn& cn) {
    KrasState& s = state();
    std::lock_guard<std::mutex> g(s.m);
    if (s.silencePending) {
        s.silencePending = false;
        // A second reset during the silence must not save the 100 percent already in force, or the
        // link would never recover. With 600 ms, resets picked up at ticks 1000 and 1300 give one
        // silence that ends at 1900.
        if (!s.silencing) s.savedDropPercent = cn.faults.dropPercent.load();
        s.silencing = true;
        s.silenceUntil = Win::tickCount() + s.resetSilenceMs;
        cn.faults.dropPercent.store(100);
    } else if (s.silencing && Win::tickDiff(Win::tickCount(), s.silenceUntil) >= 0) {
        s.silencing = false;
        cn.faults.dropPercent.store(s.savedDropPercent);
    }
}

// Replaces the transcript file, truncating the new one. An empty path, or a file that cannot be
// opened, leaves only the lines in memory.
void krasSetTranscript(const std::string& path) {
    KrasState& s = state();
    std::lock_guard<std::mutex> g(s.m);
    if (s.transcript) std::fclose(s.transcript);
    s.transcript = path.empty() ? nullptr : std::fopen(path.c_str(), "w");
}

// Returns a copy, so the caller can go through it without the lock while new lines arrive.
std::vector<std::string> krasTranscript() {
    KrasState& s = state();
    std::lock_guard<std::mutex> g(s.m);
    return s.lines;
}

void krasReset() {
    KrasState& s = state();
    std::lock_guard<std::mutex> g(s.m);
    // Assigns only the base part, so the mutex in use here and the transcript file are kept.
    // Scripted faults go too, as they are part of KrasValues.
    static_cast<KrasValues&>(s) = KrasValues{};
    s.lines.clear();
}

// Returns false when the first word is not one of this service's commands, so the caller can try
// others. Otherwise the command is handled here, and a malformed one still returns true with an
// error text.
bool krasCommand(const std::string& line, std::string* answer) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd;
    if (cmd == "syserr") return syserrCommand(line, answer);
    if (cmd != "krasfault" && cmd != "krasset" && cmd != "krasget") return false;
    KrasState& s = state();
    in >> a;
    if (cmd == "krasfault") {
        KrasFault f;
        f.count = 1;
        u32 op = 0;
        if (a == "clear") {
            std::lock_guard<std::mutex> g(s.m);
            s.faults.clear();
            *answer = "ok";
            return true;
        }
        if (a == "error") f.kind = KrasFault::kError;
        else if (a == "delay") f.kind = KrasFault::kDelay;
        else if (a == "silent") f.kind = KrasFault::kSilent;
        else {
            *answer = "error unknown krasfault";
            return true;
        }
        // silent takes no value, so the test stops before reading one and the next number is N. In
        // "silent 9 3" opcode 9 is silenced three times; in "error 9 5 3" the code is 5 and N is
        // 3.
        if (!(in >> op) || op > 255 || (f.kind != KrasFault::kSilent && !(in >> f.value))) {
            *answer = "error krasfault needs an opcode and a value";
            return true;
        }
        f.opCode = static_cast<u8>(op);
        u32 n = 1;
        // A missing N leaves the count at 1; an explicit 0 makes the fault permanent until it is
        // cleared.
        if (in >> n) f.count = n;
        std::lock_guard<std::mutex> g(s.m);
        s.faults.push_back(f);
        *answer = "ok";
        return true;
    }
    // One lock covers all of krasget and krasset below. The krasfault branch has returned by then,
    // so its own locks cannot meet this one.
    std::lock_guard<std::mutex> g(s.m);
    if (cmd == "krasget") {
        u32 v = 0;
        if (a == "permission") v = s.permission;
        else if (a == "scriptline") v = s.scriptLine;
        else if (a == "jumper") v = s.jumper;
        else if (a == "debug") v = s.debugChannel;
        else if (a == "resets") v = s.resets;
        else if (a == "lastreset") v = s.lastReset;
        else if (a == "signals") v = s.signals;
        else if (a == "formats") v = s.formats;
        else if (a == "shutdown") v = static_cast<u32>(s.shuttingDown);
        else if (a == "time") {
            *answer = "ok " + hex(s.time, 16);
            return true;
        } else {
            *answer = "error unknown krasget";
            return true;
        }
        *answer = "ok " + std::to_string(v);
        return true;
    }
    unsigned long v = 0;
    if (a == "softkey") {
        in >> b;
        if (b.size() != 32) {
            *answer = "error softkey needs 32 hex digits";
            return true;
        }
        u8 rows[16];
        for (u32 i = 0; i < 16; ++i) {
            char* end = nullptr;
            const std::string two = b.substr(2 * i, 2);
            rows[i] = static_cast<u8>(std::strtoul(two.c_str(), &end, 16));
            // Both characters must have been consumed: "5g" stops after one and is refused. The
            // rows are stored only after all 16 have parsed, so a bad line leaves the old ones in
            // place.
            if (end != two.c_str() + 2) {
                *answer = "error softkey needs 32 hex digits";
                return true;
            }
        }
        std::memcpy(s.softkeys, rows, 16);
        *answer = "ok";
        return true;
    }
    // Values are read as decimal, so the default jumper 0x5A is written as 90. The byte-sized
    // settings below keep only the low 8 bits: 258 is stored as 2.
    if (!(in >> v)) {
        *answer = "error krasset needs a value";
        return true;
    }
    if (a == "permission") s.permission = static_cast<u8>(v);
    else if (a == "scriptline") s.scriptLine = static_cast<u32>(v);
    else if (a == "jumper") s.jumper = static_cast<u8>(v);
    else if (a == "debug") s.debugChannel = static_cast<u8>(v);
    else if (a == "resetsilence") s.resetSilenceMs = static_cast<u32>(v);
    else if (a == "shutdown") {
        // The second number is optional; without it the power failure flag is cleared.
        unsigned long p = 0;
        in >> p;
        s.shuttingDown = static_cast<i32>(v);
        s.powerFailed = static_cast<i32>(p);
    } else {
        *answer = "error unknown krasset";
        return true;
    }
    *answer = "ok";
    return true;
}

}  // namespace cnsim
