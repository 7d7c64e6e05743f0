// The CN stand-in's flash (see cnsim_fs.h): a 1 MB image of 64 KB sectors
// answering the library's ProgramFlashPacket requests, with one memory module
// (module 0, with a user-interface area), the BIOS-extension and loader
// addresses, and the CN's last flash error with its address. Also the control
// commands of the file-system and flash services.
//
// Callers: the CN's data-link server thread, once per request on channel 5
// (or a test's scripted link); the control thread.
// Invariants:
//  1. An erase sets a whole sector to 0xFF; programming ANDs each byte, and
//     a bit asked to go from 0 back to 1 records error 29 at the first such
//     address (the byte keeps its 0 bits).
//  2. A request outside the image is refused (487) and recorded likewise.
//  3. The image file, when kept, is written through after every change.
// Never: write outside the image; answer past the request's capacity.
#include "cnsim_fs.h"

#include "Compress.h"
#include "SrvPFlsh.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace cnsim {

namespace {

// These three carry Win32 error numbers, as the file system service's codes do, so a caller meets
// one kind of code from both services.
constexpr u32 kErrInvalidFunction = 1;
constexpr u32 kErrBadLength = 24;
constexpr u32 kErrInvalidParameter = 87;
constexpr u32 kErrInvalidAddress = 487;

// The one flash state behind all requests, control commands and tests. The methods take no lock
// themselves: whoever calls them or touches a field must hold m, except for faults, which has a
// mutex of its own.
class Flash {
public:
    std::mutex m;
    std::vector<u8> image = std::vector<u8>(kFlashBytes, 0xFF);
    std::string file;
    // Tells a chosen empty path, which keeps the image in memory alone, from no choice at all,
    // which makes load() take the default file.
    bool fileChosen = false;
    bool loaded = false;
    u32 lastError = 0, lastAddress = 0;
    // Most bytes one KREAD_FLASH answer may carry; 0 sets no limit.
    u32 shortRead = 0;
    FaultTable faults;

    // Runs its body once per file choice, on the first request. The flag is set before the file is
    // tried, so a file that can't be opened isn't tried again at every request. A missing file is
    // created from the erased image, and a file shorter than the image leaves the remaining bytes
    // at 0xFF.
    void load() {
        if (loaded) return;
        loaded = true;
        if (!fileChosen) file = Win::rootDir() + "/cnflash.img";
        if (file.empty()) return;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            save(0, kFlashBytes);
            return;
        }
        u32 done = 0;
        while (done < kFlashBytes) {
            const ssize_t n = ::read(fd, image.data() + done, kFlashBytes - done);
            if (n <= 0) break;
            done += static_cast<u32>(n);
        }
        ::close(fd);
    }
    // Writes just the changed range at the same offset as in the image, without truncating, so the
    // rest of the file stays as it was. A failed write is not reported: requests are answered from
    // the image in memory.
    void save(u32 offset, u32 len) {
        if (file.empty()) return;
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        [[maybe_unused]] ssize_t w = ::pwrite(fd, image.data() + offset, len, offset);
        ::close(fd);
    }
    bool inside(u32 address, u32 len) const {
        // The sum is made in 64 bits because an address near 0xFFFFFFFF plus len would wrap in 32
        // bits and seem to lie inside.
        return address >= kFlashBase && static_cast<u64>(address) + len <= static_cast<u64>(kFlashBase) + kFlashBytes;
    }
    void record(u32 code, u32 address) {
        lastError = code;
        lastAddress = address;
    }
};

Flash& flash() {
    static Flash f;
    return f;
}

// Builds the 12-byte refusal: opcode, error flag, data length 4, address 0, then the code. It
// doesn't check the capacity, since serveFlash turns away requests with room for less than 12
// bytes.
u32 error(Request& r, u8 op, u32 code) {
    r.data[0] = op;
    r.data[1] = kPfFlagError;
    putU16(r.data + 2, 4);
    putU32(r.data + 4, 0);
    putU32(r.data + 8, code);
    return 12;
}

u32 reply(Request& r, u8 op, u32 address, const void* data, u32 len) {
    // Sized for the worst coding result, and for at least one byte so that an answer without data
    // still has a buffer.
    std::vector<u8> form(kRleWorstCase(len ? len : 1));
    bool coded = false;
    const u32 n = len ? rleChooseForm(static_cast<const u8*>(data), len, form.data(), &coded) : 0;
    // The test uses the length of the form chosen, so data that code well can fit where their
    // plain form would not.
    if (kPfHeaderBytes + n > r.capacity) return error(r, op, kErrBadLength);
    r.data[0] = op;
    r.data[1] = coded ? kPfFlagCoded : 0;
    putU16(r.data + 2, static_cast<u16>(n));
    putU32(r.data + 4, address);
    if (n) std::memcpy(r.data + kPfHeaderBytes, form.data(), n);
    return kPfHeaderBytes + n;
}

KB_SIMMData module0() {
    KB_SIMMData m{};
    // The end address is the module's last byte, not the one after it.
    m.lpwStartAddr = kFlashBase;
    m.lpwEndAddr = kFlashBase + kFlashBytes - 1;
    m.iKb = kFlashBytes / 1024;
    m.mt = 2;
    m.ulDeviceSize = kFlashBytes;
    m.ulSectorSize = kFlashSectorBytes;
    m.OpcodeSet = 1;
    m.wManifacturerCode = 0x0001;
    m.wDeviceCode = 0x22DA;
    m.uVccMin = 2700;
    m.uVccMax = 3600;
    return m;
}

u32 serveOne(Flash& f, Request& r, u8 op, u32 address, const u8* data, u32 size) {
    u8 out[64];
    switch (op) {
    case GET_MEMORY_AMOUNT:
        putU32(out, kFlashRamKb);
        putU32(out + 4, kFlashBytes / 1024);
        return reply(r, op, 0, out, 8);
    case GET_SIMM_INFO:
    case GET_SIMM_INFO_EX: {
        // For these two requests the address field holds a module number. Numbers below kPfModules
        // other than 0 answer a zeroed record rather than an error.
        if (address >= kPfModules) return error(r, op, kErrInvalidParameter);
        const KB_SIMMData m = address == 0 ? module0() : KB_SIMMData{};
        if (op == GET_SIMM_INFO_EX) return reply(r, op, address, &m, sizeof m);
        const KB_SIMMData_Legacy l{m.lpwStartAddr, m.lpwEndAddr, static_cast<i32>(m.iKb), static_cast<i32>(m.mt),
                                   static_cast<i32>(m.ulSectorSize)};
        return reply(r, op, address, &l, sizeof l);
    }
    case KBLOCK_ERASE: {
        if (!f.inside(address, 1)) return f.record(kErrInvalidAddress, address), error(r, op, kErrInvalidAddress);
        // Rounds down to the sector start, so an address anywhere in a sector erases all of it:
        // with 64 KB sectors, offset 0x1ABCD divides to 1 and gives 0x10000.
        const u32 start = (address - kFlashBase) / kFlashSectorBytes * kFlashSectorBytes;
        std::memset(f.image.data() + start, 0xFF, kFlashSectorBytes);
        f.save(start, kFlashSectorBytes);
        return reply(r, op, address, nullptr, 0);
    }
    case KERASE_FLASH:
        std::memset(f.image.data(), 0xFF, kFlashBytes);
        f.save(0, kFlashBytes);
        return reply(r, op, 0, nullptr, 0);
    case KPROGRAM_FLASH: {
        if (!f.inside(address, size)) return f.record(kErrInvalidAddress, address), error(r, op, kErrInvalidAddress);
        u8* at = f.image.data() + (address - kFlashBase);
        u32 bad = 0;
        bool failed = false;
        // The loop goes on after a failed byte, so the whole packet is programmed and bad keeps
        // the first address. With 0x0F stored and 0x1F asked, 0x1F & ~0x0F is 0x10, a failure, and
        // the byte stays 0x0F.
        for (u32 i = 0; i < size; ++i) {
            if ((data[i] & ~at[i]) && !failed) failed = true, bad = address + i;
            at[i] &= data[i];
        }
        // Saved before the failure is reported, because the bytes have changed in either case and
        // the file must match the image.
        f.save(address - kFlashBase, size);
        if (failed) return f.record(kFlashProgramError, bad), error(r, op, kFlashProgramError);
        return reply(r, op, address, nullptr, 0);
    }
    case KREAD_FLASH: {
        // Only the first byte has to lie inside; a read that runs past the end is shortened below,
        // not refused.
        if (!f.inside(address, 1)) return f.record(kErrInvalidAddress, address), error(r, op, kErrInvalidAddress);
        u32 n = size;
        const u32 left = kFlashBase + kFlashBytes - address;
        if (n > left) n = left;
        if (f.shortRead && n > f.shortRead) n = f.shortRead;
        if (n > r.capacity - kPfHeaderBytes) n = r.capacity - kPfHeaderBytes;
        return reply(r, op, address, f.image.data() + (address - kFlashBase), n);
    }
    case KGET_BIOSEXT_ADDRESS:
        putU32(out, kFlashBiosExt);
        return reply(r, op, 0, out, 4);
    case KGET_LOADER_ADDRESS:
        putU32(out, kFlashLoader);
        return reply(r, op, 0, out, 4);
    case KGET_UI_ADDRESS:
        putU32(out, kFlashUi);
        putU32(out + 4, kFlashUiBytes);
        return reply(r, op, 0, out, 8);
    // Reading the error doesn't clear it, nor does a later success: it stands until another
    // failure is recorded or flashReset runs.
    case KGET_LAST_ERROR:
        putU32(out, f.lastError);
        putU32(out + 4, f.lastAddress);
        return reply(r, op, 0, out, 8);
    default:
        return error(r, op, kErrInvalidFunction);
    }
}

}  // namespace

// The file isn't opened here. Clearing loaded leaves that to the next request, and refilling with
// 0xFF keeps bytes of the former image from showing through where the new file is short.
void flashSetImageFile(const std::string& path) {
    Flash& f = flash();
    std::lock_guard<std::mutex> g(f.m);
    f.file = path;
    f.fileChosen = true;
    f.loaded = false;
    f.image.assign(kFlashBytes, 0xFF);
}

void flashReset() {
    Flash& f = flash();
    std::lock_guard<std::mutex> g(f.m);
    f.faults.clear();
    f.shortRead = 0;
    f.lastError = f.lastAddress = 0;
    f.image.assign(kFlashBytes, 0xFF);
    f.save(0, kFlashBytes);
}

// Returned without taking the flash lock, as the table locks itself at each call.
FaultTable& flashFaults() { return flash().faults; }

void flashSetShortRead(u32 bytes) {
    Flash& f = flash();
    std::lock_guard<std::mutex> g(f.m);
    f.shortRead = bytes;
}

void flashLastError(u32* code, u32* address) {
    Flash& f = flash();
    std::lock_guard<std::mutex> g(f.m);
    *code = f.lastError;
    *address = f.lastAddress;
}

// The lock is held from loading to the finished reply, so a request sees and leaves the image, its
// file and the last error in step.
u32 serveFlash(Request& r) {
    if (r.length < kPfHeaderBytes || r.capacity < 12) return kNoReply;
    Flash& f = flash();
    std::lock_guard<std::mutex> g(f.m);
    f.load();
    const u8 op = r.data[0];
    const u32 ds = getU16(r.data + 2);
    const u32 address = getU32(r.data + 4);
    FaultRule fault;
    // Taking the fault uses up one of its counts even when the request is then refused for another
    // reason.
    const bool faulty = f.faults.take(op, &fault);
    if (faulty && fault.kind == FaultRule::kNak) return kNoReply;
    if (faulty && fault.kind == FaultRule::kError) return error(r, op, fault.value);
    std::vector<u8> plain;
    u32 size = ds;
    // In a read request the length field is the number of bytes wanted, with no data behind it, so
    // it must not be checked against the packet's length.
    if (op != KREAD_FLASH) {
        if (ds > r.length - kPfHeaderBytes) return error(r, op, kErrBadLength);
        // The data are copied out of the packet because the reply is built in the same buffer.
        plain.resize(kMaxPacketPayload);
        if (r.data[1] & kPfFlagCoded) {
            const RleResult d = rleDecode(r.data + kPfHeaderBytes, ds, plain.data(), static_cast<u32>(plain.size()));
            if (!d.complete) return error(r, op, kErrInvalidParameter);
            size = d.written;
        } else {
            std::memcpy(plain.data(), r.data + kPfHeaderBytes, ds);
        }
    }
    u32 n = serveOne(f, r, op, address, plain.data(), size);
    // The cut comes after the work is done: a truncated erase or program answer still leaves the
    // flash changed.
    if (faulty && fault.kind == FaultRule::kTruncate && fault.value < n) n = fault.value;
    return n;
}

// False means the line is not one of these four commands, which leaves it to the caller; a known
// command with bad arguments returns true with the error in the answer.
bool serviceCommand(const std::string& line, std::string* answer) {
    char cmd[32] = {};
    if (std::sscanf(line.c_str(), "%31s", cmd) != 1) return false;
    const std::string c = cmd;
    const size_t at = line.find(c) + c.size();
    const std::string rest = at < line.size() ? line.substr(at) : std::string();
    // For the two short commands a missing or unreadable number becomes 0, which lifts the limit.
    if (c == "fsfault") *answer = fsFaults().command(rest);
    else if (c == "flashfault") *answer = flashFaults().command(rest);
    else if (c == "fsshort") fsSetShortWrite(static_cast<u32>(std::strtoul(rest.c_str(), nullptr, 10))), *answer = "ok";
    else if (c == "flashshort") flashSetShortRead(static_cast<u32>(std::strtoul(rest.c_str(), nullptr, 10))), *answer = "ok";
    else return false;
    return true;
}

}  // namespace cnsim
