// The remote memory request codec and the one memory server (see MemPacket.h).
//
// Callers: the remote-memory clients, the asynchronous register calls, Direct
// and the CN stand-in; once per request or reply.
// Never: read past a request's length, write past its capacity, or touch an
// address the space did not resolve for the whole access.
#include "MemPacket.h"

#include <cstring>
#include <vector>

// The error flag is tested before the echo because memErrorReply sets DataSize to 0, so an error
// reply would otherwise fail the comparison with ds and lose its code. On success *data points
// into reply itself and lives only as long as that buffer.
u32 memCheckReply(const u8* reply, u32 replyLength, u8 op, u16 ds, u32 wantData, const u8** data) {
    if (data) *data = nullptr;
    if (reply == nullptr || replyLength < kMemHeaderBytes) return kErrInvalidDataLength;
    if (reply[1] & kMemFlagError) {
        if (replyLength < kMemHeaderBytes + 4) return kErrInvalidData;
        const u32 code = getU32(reply + kMemHeaderBytes);
        return code != 0 ? code : kErrInvalidData;
    }
    if (reply[0] != op || getU16(reply + 2) != ds) return kErrInvalidDataLength;
    // The subtraction cannot wrap, since replies shorter than the header were refused above. Extra
    // bytes beyond wantData are accepted.
    if (replyLength - kMemHeaderBytes < wantData) return kErrInvalidDataLength;
    if (data) *data = reply + kMemHeaderBytes;
    return 0;
}

// The buffer must have room for 12 bytes; there is no length to check it against here. OpCode and
// DataAddress stay as the request had them.
u32 memErrorReply(u8* pkt, u32 code) {
    pkt[1] |= kMemFlagError;
    putU16(pkt + 2, 0);
    putU32(pkt + kMemHeaderBytes, code);
    return kMemHeaderBytes + 4;
}

namespace {

// ---- accesses in a plain memory space ---------------------------------------------

constexpr u16 kChecksummed = 0x6000;  // RETAIN and CHKSUM: the writes the checksum follows

// Copies size bytes (at most 8) into a zeroed value, so short elements are zero-extended and p
// needs no alignment.
u64 loadUnit(const u8* p, u32 size) {
    u64 v = 0;
    std::memcpy(&v, p, size);
    return v;
}

// The space's checksum told of the elements of src about to replace those at dst.
void plainChecksum(const MemSpace& space, const u8* dst, const u8* src, u32 count, u32 size) {
    // Must run before the copy, because the old values are read from dst itself. Three 8-byte
    // elements make six checksum calls.
    for (u32 i = 0; i < count; ++i) {
        const u64 n = loadUnit(src + static_cast<size_t>(i) * size, size);
        const u64 o = loadUnit(dst + static_cast<size_t>(i) * size, size);
        space.checksum(space.ctx, static_cast<u32>(n), static_cast<u32>(o));
        if (size == 8) space.checksum(space.ctx, static_cast<u32>(n >> 32), static_cast<u32>(o >> 32));
    }
}

void plainWrite(const MemSpace& space, u8* dst, const u8* src, u32 count, u32 size, u16 memType) {
    const u64 bytes = static_cast<u64>(count) * size;
    if (bytes == 0) return;
    // Both bits are required: a type with only 0x2000 or only 0x4000 takes the plain move below.
    if (space.checksum && (memType & kChecksummed) == kChecksummed) {
        // A move may overlap: the checksum sees the source as it was.
        std::vector<u8> from(src, src + bytes);
        plainChecksum(space, dst, from.data(), count, size);
        std::memcpy(dst, from.data(), bytes);
        return;
    }
    // Source and destination of a move request can overlap in the space, which memcpy would not
    // allow.
    std::memmove(dst, src, bytes);
}
// Builds the new value aside and stores it through plainWrite, so that the checksum still finds
// the old one in memory. Resetting mask 0x05 in 0x0F stores 0x0A.
void plainDrive(const MemSpace& space, u8* dst, u32 size, const u8* mask, bool set, u16 memType) {
    u8 next[8];
    for (u32 i = 0; i < size; ++i) next[i] = set ? static_cast<u8>(dst[i] | mask[i]) : static_cast<u8>(dst[i] & ~mask[i]);
    plainWrite(space, dst, next, 1, size, memType);
}

// One request being answered in place: data is both the request's data and the reply's, so request
// fields must be read out before results are stored there.
struct Server {
    u8* pkt;
    u8* data;
    u32 dataBytes;  // request data carried
    u32 room;       // reply data room
    const MemSpace& space;

    u8* at(u32 address, u64 bytes) const { return space.resolve(space.ctx, address, bytes); }

    u32 write(u8* dst, u32 count, u32 size, const u8* src, u16 memType) const {
        if (space.local) return WriteLocalMem(dst, count, size, src, nullptr, memType);
        plainWrite(space, dst, src, count, size, memType);
        return 0;
    }

    // Serves the operations on one address. The whole range is resolved before memory is touched,
    // and replyData is set only by a read.
    u32 single(u32* replyData) {
        const u8 op = pkt[0];
        const u16 ds = getU16(pkt + 2);
        const u32 address = getU32(pkt + 4);
        const u16 memType = memFlagsType(pkt[1]);
        u32 count = 0, size = 0;
        // DataSize 0x4003 gives 3 elements of 4 bytes, 12 bytes in all. Values such as 3 or 0x0FFF
        // decode to sizes 3 and 0, which memValidSize refuses below.
        memDecodeDataSize(ds, &count, &size);
        const u64 bytes = static_cast<u64>(count) * size;
        if (op == kMemOpSet || op == kMemOpRes) {
            u8* dst = at(address, size);
            if (dst == nullptr) return kErrInvalidResourceOffset;
            // Set and reset take exactly one element of 1, 2 or 4 bytes; the mask in data has the
            // same size.
            if (count != 1 || size == 8 || !memValidSize(size)) return kErrInvalidResourceType;
            if (dataBytes < size) return kErrPacketOverflow;
            if (space.local) return DriveLocalMem(dst, static_cast<u16>(size), data, memType, op == kMemOpSet ? 1 : 0);
            plainDrive(space, dst, size, data, op == kMemOpSet, memType);
            return 0;
        }
        u8* dst = at(address, bytes);
        if (dst == nullptr) return kErrInvalidResourceOffset;
        if (!memValidSize(size)) return kErrInvalidResourceType;
        if (op == kMemOpRead) {
            // A read is bounded by the reply's room, not by the request's data, which may be
            // empty.
            if (bytes > room) return kErrPacketOverflow;
            if (space.local) {
                if (u32 e = ReadLocalMem(dst, count, size, data, nullptr)) return e;
            } else if (bytes) {
                std::memcpy(data, dst, bytes);
            }
            *replyData = static_cast<u32>(bytes);
            return 0;
        }
        if (op == kMemOpWrite) {
            if (bytes > dataBytes) return kErrPacketOverflow;
            return write(dst, count, size, data, memType);
        }
        // move
        if (dataBytes < 4) return kErrPacketOverflow;
        // The data of a move is the source address in this same space, and the source must resolve
        // for the full length too.
        const u8* src = at(getU32(data), bytes);
        if (src == nullptr) return kErrInvalidResourceOffset;
        return write(dst, count, size, src, memType);
    }

    // Works in two passes: the loop checks and resolves every entry, and memory is accessed only
    // afterwards. A bad last entry therefore leaves the earlier targets unwritten.
    u32 multi(u32* replyData) {
        const u8 op = pkt[0];
        u32 n = getU16(pkt + 2);
        // DataSize is the entry count here. The clamped count is written back, so a request for 40
        // entries is answered with 30 in its header.
        if (n > kMemMaxMultiEntries) {
            n = kMemMaxMultiEntries;
            putU16(pkt + 2, static_cast<u16>(n));
        }
        u8* addrs[kMemMaxMultiEntries];
        const u8* srcs[kMemMaxMultiEntries];
        u8 sizes[kMemMaxMultiEntries];
        u16 types[kMemMaxMultiEntries];
        u32 pos = 0, total = 0;
        // A read entry is address (4) and size (1); the others have a 2-byte type between them.
        // The size is the last byte in both forms.
        const u32 entry = op == kMemOpMultiRead ? 5 : 7;
        for (u32 i = 0; i < n; ++i) {
            if (pos + entry > dataBytes) return kErrPacketOverflow;
            const u32 a = getU32(data + pos);
            types[i] = op == kMemOpMultiRead ? 0 : getU16(data + pos + 4);
            sizes[i] = data[pos + entry - 1];
            pos += entry;
            if (!memValidSize(sizes[i])) return kErrInvalidResourceType;
            addrs[i] = at(a, sizes[i]);
            if (addrs[i] == nullptr) return kErrInvalidResourceOffset;
            // Each value follows its own entry directly: a 4-byte write takes 7 + 4 = 11 bytes,
            // and the next entry starts there.
            if (op == kMemOpMultiWrite) {
                if (pos + sizes[i] > dataBytes) return kErrPacketOverflow;
                srcs[i] = data + pos;
                pos += sizes[i];
            } else if (op == kMemOpMultiMove) {
                if (pos + 4 > dataBytes) return kErrPacketOverflow;
                srcs[i] = at(getU32(data + pos), sizes[i]);
                if (srcs[i] == nullptr) return kErrInvalidResourceOffset;
                pos += 4;
            }
            total += sizes[i];
        }
        if (op == kMemOpMultiRead) {
            // The entries were read out first: the values may now overwrite them.
            if (total > room) return kErrPacketOverflow;
            // Results are packed without gaps: sizes 1, 4 and 2 land at offsets 0, 1 and 5, for a
            // total of 7.
            u8* results[kMemMaxMultiEntries];
            u32 off = 0;
            for (u32 i = 0; i < n; ++i) {
                results[i] = data + off;
                off += sizes[i];
            }
            if (space.local) {
                if (u32 e = ReadLocalMultiMem(n, addrs, sizes, results)) return e;
            } else {
                for (u32 i = 0; i < n; ++i) std::memcpy(results[i], addrs[i], sizes[i]);
            }
            *replyData = total;
            return 0;
        }
        if (space.local) return WriteLocalMultiMem(n, addrs, sizes, types, srcs);
        // Entries are applied in order, so a later move whose source is an earlier target copies
        // the new value.
        for (u32 i = 0; i < n; ++i) plainWrite(space, addrs[i], srcs[i], 1, sizes[i], types[i]);
        return 0;
    }
};

}  // namespace

u32 memServe(u8* pkt, u32 length, u32 capacity, const MemSpace& space) {
    // Without room for an error reply nothing is written, and 0 means no reply.
    if (capacity < kMemHeaderBytes + 4) return 0;
    if (length > capacity) length = capacity;
    if (length < kMemHeaderBytes) {
        // Zeroes the missing header bytes, so the error reply does not carry leftovers of the
        // buffer in its flags or address.
        std::memset(pkt + length, 0, kMemHeaderBytes - length);
        return memErrorReply(pkt, kErrInvalidResourceOffset);
    }
    Server s{pkt, pkt + kMemHeaderBytes, length - kMemHeaderBytes, capacity - kMemHeaderBytes, space};
    u32 replyData = 0;
    u32 e;
    switch (pkt[0]) {
    case kMemOpRead:
    case kMemOpWrite:
    case kMemOpSet:
    case kMemOpRes:
    case kMemOpMove:
        e = s.single(&replyData);
        break;
    case kMemOpMultiRead:
    case kMemOpMultiWrite:
    case kMemOpMultiMove:
        e = s.multi(&replyData);
        break;
    default:
        e = kErrFunctionNotImplemented;
        break;
    }
    // On success the header goes back unchanged apart from a clamped count, which gives the client
    // the OpCode and DataSize echo it checks. Writes, sets and moves answer with the 8 header
    // bytes alone.
    if (e != 0) return memErrorReply(pkt, e);
    return kMemHeaderBytes + replyData;
}
