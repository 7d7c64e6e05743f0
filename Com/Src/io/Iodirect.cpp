// Direct and fast I/O: one I/O word read or written at once, outside the
// cyclic refresh. The direct calls look the word's I/O table entry up on every
// call and make one ring transaction under the global lock; the fast calls
// work from a handle (s_fast_io) filled once by GetFastIOReg.
//
// Callers: programs of the control, any thread, at any rate.
// Invariants:
//  1. The word in the I/O area (and, for outputs, in the PLC image) equals what
//     was written, so the next refresh pass sees it.
//  2. No call writes the system-error ring or the shared error words; each
//     returns its outcome.
//  3. An entry index at or beyond the table, a descriptor whose word lies
//     outside the I/O area, or a handle pointing outside it gives 4100.
// Never: wait for the ring without a bound; touch a register without the lock.
#include "IorfshInternal.h"

#include "Edge.h"
namespace {

constexpr u32 kOk = 0;

bool isInput(u8 type) { return GetIODirection(type) == 'I'; }
bool isOutput(u8 type) { return GetIODirection(type) == 'Q'; }

// The entry and the I/O area word of a descriptor; 4100 when either is missing.
u32 lookUp(const s_reg* pReg, const s_io_user_tab** entry, u16** areaWord, u16** imageWord) {
    // A missing descriptor, I/O area or I/O table ends here, so code after a successful lookUp can
    // use the entry and the area word without testing them again.
    if (pReg == nullptr || gIo.ioArea == nullptr || io_int_tab == nullptr) return kErrResNotFound;
    if (pReg->iNum >= io_in_redir_tab) return kErrResNotFound;
    const u32 off = pReg->iOff;
    // iOff counts bytes and must fall on a word boundary. With ioOffset 1000 and ioWords 512, iOff
    // 1006 gives word 3, 1007 is refused as odd and 2024 as word 512. The test against ioOffset
    // comes first because the unsigned subtraction would wrap for a smaller offset.
    if (off < gIo.ioOffset || ((off - gIo.ioOffset) & 1) != 0 || (off - gIo.ioOffset) / 2 >= gIo.ioWords)
        return kErrResNotFound;
    const u32 word = (off - gIo.ioOffset) / 2;
    *entry = &io_int_tab[pReg->iNum];
    *areaWord = gIo.ioArea + word;
    // The image is optional: without one the caller gets a null pointer and has to test it before
    // writing.
    if (imageWord) *imageWord = gIo.ioImage ? gIo.ioImage + word : nullptr;
    return kOk;
}

u16 addressOf(const s_io_user_tab& e) {
    return GetAddrNodo(e.node, e.board, e.offset, e.type, e.HwPresent ? 1 : 0);
}

// The new output from an old word: 0 write, 1 set, 2 clear, 3 set then clear.
u16 apply(u16 old, u32 mode, u16 setBits, u16 clearBits) {
    switch (mode) {
    case 0: return setBits;
    case 1: return static_cast<u16>(old | setBits);
    case 2: return static_cast<u16>(old & ~clearBits);
    // Clearing comes last, so a bit in both masks ends at 0: old 0x0001 with set 0x0006 and clear
    // 0x0004 gives 0x0003.
    default: return static_cast<u16>((old | setBits) & ~clearBits);
    }
}

// Outputs reached by a ring transaction. The writers handle the other types through local
// registers, as memory only, or with 4100-style refusals of their own.
bool ringOutputType(u8 t) {
    switch (t) {
    case kIoZQ: case kIoAQ: case kIoDQ: case kIoSQ: case kIoXQ: case kIoLMQ: case kIoLVQ: case kIoXHQ: case kIoCVQ:
        return true;
    default: return false;
    }
}

bool ringInputType(u8 t) {
    switch (t) {
    case kIoDI: case kIoSI: case kIoXI: case kIoLMI: case kIoXHI: case kIoCVI: return true;
    default: return false;
    }
}

// Shared body of IOWrite, IOSet and IOReset. It updates the memory words first, then drives the
// hardware according to the entry's type; the outcome of the hardware step does not undo the
// memory update.
u32 IntIOWrite(const s_reg* pReg, u16 wVal, u16 wValRes, u32 bMode) {
    const s_io_user_tab* e = nullptr;
    u16 *area = nullptr, *image = nullptr;
    if (const u32 r = lookUp(pReg, &e, &area, &image)) return r;
    if (!isOutput(e->type)) return kErrInvalidResourceType;
    // Held from the read of the old word to the hardware write. Otherwise two threads setting
    // different bits of one word could each start from the same old value, and one bit would be
    // lost.
    GlobalLock g;
    u16 out;
    if (bMode == 0) {
        if (image) *image = wVal;
        out = wVal;
    } else {
        // Image and area are each merged from their own old value, since they may differ: setting
        // 0x0100 on image 0x0010 and area 0x0001 gives 0x0110 and 0x0101. The hardware gets the
        // area's result.
        if (image) *image = apply(*image, bMode, wVal, wValRes);
        out = apply(*area, bMode, wVal, wValRes);
    }
    *area = out;
    if (!e->HwPresent || e->type == kIoCQ) return kOk;
    // Tested only after the memory words are written, so during a general I/O error the new value
    // is still in the area and the caller gets the error code.
    if (IOGenErr) return IOGenErr;
    const u16 address = addressOf(*e);
    switch (e->type) {
    // The low bit of the offset picks one of two adjacent registers, and only the low byte of the
    // output reaches it.
    case kIoMQ: lrbWrite8(kLrbAnalogOut8 + (e->offset & 1), static_cast<u8>(out)); return kOk;
    case kIoMDQ: {
        const u32 k = e->offset & 3;
        lrbWrite16(kLrbDigitalOut + 2 * k, out);
        // Each output word owns four bits of the error register: word 2 is written at
        // kLrbDigitalOut + 4 and checked in bits 8-11. The check follows the write, so an error
        // does not mean the register was skipped.
        return ((lrbRead16(kLrbDoutErrors) >> (4 * k)) & 0xF) ? kIoErrOutputProtected : kOk;
    }
    case kIoMAQ: lrbWrite16((e->offset & 1) ? kLrbAnalogOut12_1 : kLrbAnalogOut12_0, out); return kOk;
    case kIoEAQ: case kIoXBQ: return kOk;
    default: break;
    }
    if (!ringOutputType(e->type)) return kErrInvalidResourceType;
    u16 st = WriteFPGA(out, address, 0);
    // A node fault is translated by type: protected output for DQ and SQ, missing 24 V for ZQ.
    // Other ring types return the status as it came, fault bit included.
    if (st & kIoErrNodeFault) {
        if (e->type == kIoDQ || e->type == kIoSQ) st = static_cast<u16>((st & kIoInputErrMask) | kIoErrOutputProtected);
        else if (e->type == kIoZQ) st = static_cast<u16>((st & kIoInputErrMask) | kIoErrNo24V);
    } else {
        st &= kIoInputErrMask;
    }
    return st;
}

// A fast handle's words must lie in this process's I/O area (and image).
bool handleValid(const s_fast_io* h) {
    if (h == nullptr || gIo.ioArea == nullptr || h->wpMemSH == nullptr) return false;
    if (h->wpMemSH < gIo.ioArea || h->wpMemSH >= gIo.ioArea + gIo.ioWords) return false;
    // The image word must have the same index as the area word, so a handle cannot pair two
    // different outputs. A null wpMem is accepted and means that no image is updated.
    if (h->wpMem && (gIo.ioImage == nullptr || h->wpMem != gIo.ioImage + (h->wpMemSH - gIo.ioArea))) return false;
    return true;
}

u32 fastWrite(const s_fast_io* h, u32 mode, u16 setBits, u16 clearBits) {
    // Unlike IntIOWrite, the fast path tests this before touching memory: during a general I/O
    // error neither the area nor the image changes.
    if (IOGenErr) return IOGenErr;
    if (!handleValid(h)) return kErrResNotFound;
    GlobalLock g;
    const u16 out = apply(*h->wpMemSH, mode, setBits, clearBits);
    if (h->wpMem) *h->wpMem = mode == 0 ? setBits : apply(*h->wpMem, mode, setBits, clearBits);
    *h->wpMemSH = out;
    // The address 0xFFFF marks a handle with no hardware behind it; the write ends in memory.
    if (h->wAdrNodoFPGA == 0xFFFF) return kOk;
    const u8 t = static_cast<u8>(h->type);
    if (ringOutputType(t)) return ringStart(out, h->wAdrNodoFPGA);  // the status is not awaited
    switch (t) {
    // The handle keeps no offset, so the output word is picked by the low two bits of its stored
    // address.
    case kIoMDQ: lrbWrite16(kLrbDigitalOut + 2 * (h->wAdrNodoFPGA & 3), out); return kOk;
    case kIoEAQ: case kIoXBQ: return kOk;
    default: return kErrInvalidResourceType;
    }
}

}  // namespace

NXAPI uint32_t IORead(const s_reg* pReg, uint16_t* wpVal) {
    return edgeCode([&]() -> uint32_t {
        const s_io_user_tab* e = nullptr;
        u16* area = nullptr;
        if (const u32 r = lookUp(pReg, &e, &area, nullptr)) return r;
        if (!isInput(e->type)) return kErrInvalidResourceType;
        // A null wpVal is allowed: the read still takes place and its status is returned.
        u16 dummy = 0;
        u16& out = wpVal ? *wpVal : dummy;
        // These inputs are served from the I/O area as it stands, with no lock and no hardware
        // access.
        if (!e->HwPresent || e->type == kIoCI || e->type == kIoMI) {
            out = *area;
            return kOk;
        }
        // Returns up to this point on an error leave *wpVal untouched; a failure further down
        // stores 0 in it.
        if (IOGenErr) return IOGenErr;
        const u16 address = addressOf(*e);
        u32 result = kOk;
        u16 value = 0;
        switch (e->type) {
        case kIoAI:
        case kIoAHI: {
            GlobalLock g;
            const u16 st = ioAnalogRead(address, e->type, &value, 0);
            // With the node fault bit set, the converter-busy code is added to the masked error
            // bits, so the result cannot be mistaken for a good reading.
            result = (st & kIoErrNodeFault) ? ((st & kIoInputErrMask) | kIoErrConverterBusy) : (st & kIoInputErrMask);
            break;
        }
        case kIoDI: case kIoSI: case kIoXI: case kIoLMI: case kIoXHI: case kIoCVI: {
            GlobalLock g;
            const u16 st = ReadFPGA(address, &value, 0);
            // SI is judged with a different mask from the other ring inputs; status bits outside
            // the chosen mask are dropped and do not spoil the value.
            result = st & (e->type == kIoSI ? kIoInputErrMask : kIoOutputErrMask);
            break;
        }
        case kIoMDI: {
            GlobalLock g;
            value = lrbRead16(kLrbDigitalIn + 2 * (e->offset & 3));
            break;
        }
        // These types have no direct read here: they give 0 with a good result.
        case kIoEAI: case kIoEBI: case kIoECI: case kIoEDI: case kIoFI:
        case kIoXBI: case kIoBAI: case kIoLCI: case kIoMAI: value = 0; break;
        default: result = kErrInvalidResourceType; break;
        }
        out = result ? 0 : value;
        return result;
    });
}
NXAPI uint32_t RF_IORead(const s_reg* pReg, uint16_t* wpVal) {
    return edgeCode([&]() -> uint32_t {
        return IORead(pReg, wpVal);
    });
}

NXAPI uint32_t IOWrite(const s_reg* pReg, uint16_t wVal) {
    return edgeCode([&]() -> uint32_t {
        return IntIOWrite(pReg, wVal, 0, 0);
    });
}
NXAPI uint32_t RF_IOWrite(const s_reg* pReg, uint16_t wVal) {
    return edgeCode([&]() -> uint32_t {
        return IOWrite(pReg, wVal);
    });
}
NXAPI uint32_t IOSet(const s_reg* pReg, uint16_t wMask) {
    return edgeCode([&]() -> uint32_t {
        return IntIOWrite(pReg, wMask, 0, 1);
    });
}
NXAPI uint32_t RF_IOSet(const s_reg* pReg, uint16_t wMask) {
    return edgeCode([&]() -> uint32_t {
        return IOSet(pReg, wMask);
    });
}
NXAPI uint32_t IOReset(const s_reg* pReg, uint16_t wMask) {
    return edgeCode([&]() -> uint32_t {
        return IntIOWrite(pReg, 0, wMask, 2);
    });
}
NXAPI uint32_t RF_IOReset(const s_reg* pReg, uint16_t wMask) {
    return edgeCode([&]() -> uint32_t {
        return IOReset(pReg, wMask);
    });
}

// Does the table lookup once so that the fast calls can skip it. The handle is filled only after
// every check has passed, so a refused call leaves its old contents.
NXAPI uint32_t GetFastIOReg(const s_reg* pReg, s_fast_io* pFastReg) {
    return edgeCode([&]() -> uint32_t {
        const s_io_user_tab* e = nullptr;
        u16 *area = nullptr, *image = nullptr;
        if (const u32 r = lookUp(pReg, &e, &area, &image)) return r;
        if (e->type == kIoMI || e->type == kIoMQ) return kErrInvalidResourceType;
        if (pFastReg == nullptr) return kErrResNotFound;
        pFastReg->type = e->type;
        pFastReg->wAdrNodoFPGA = addressOf(*e);
        pFastReg->wpMem = image;
        pFastReg->wpMemSH = area;
        return kOk;
    });
}

// Only the low 16 bits count: 0x12345 is written as 0x2345.
NXAPI uint32_t FastIOWrite(const s_fast_io* h, uint32_t iVal) {
    return edgeCode([&]() -> uint32_t {
        return fastWrite(h, 0, static_cast<u16>(iVal), 0);
    });
}
NXAPI uint32_t FastIOSet(const s_fast_io* h, uint32_t iMask) {
    return edgeCode([&]() -> uint32_t {
        return fastWrite(h, 1, static_cast<u16>(iMask), 0);
    });
}
NXAPI uint32_t FastIOReset(const s_fast_io* h, uint32_t iMask) {
    return edgeCode([&]() -> uint32_t {
        return fastWrite(h, 2, 0, static_cast<u16>(iMask));
    });
}
// Sets and clears in one output write, so the state between the two steps never reaches the
// hardware.
NXAPI uint32_t FastIODrive(const s_fast_io* h, uint32_t iSetMask, uint32_t iResetMask) {
    return edgeCode([&]() -> uint32_t {
        return fastWrite(h, 3, static_cast<u16>(iSetMask), static_cast<u16>(iResetMask));
    });
}

NXAPI uint32_t FastIORead(const s_fast_io* h, uint32_t* piVal) {
    return edgeCode([&]() -> uint32_t {
        u32 dummy = 0;
        u32& out = piVal ? *piVal : dummy;
        // Cleared before the checks, so every error return below leaves 0 in the caller's
        // variable.
        out = 0;
        if (IOGenErr) return IOGenErr;
        if (!handleValid(h)) return kErrResNotFound;
        if (h->wAdrNodoFPGA == 0xFFFF) {
            out = *h->wpMemSH;
            return kOk;
        }
        const u16 address = h->wAdrNodoFPGA;
        const u8 t = static_cast<u8>(h->type);
        u16 st = 0;
        if (t == kIoAI || t == kIoAHI) {
            GlobalLock g;
            // An analog read takes two transactions under one lock. For address 0x0312 the first
            // sends 3 (bits 8-10) to 0x4312, and the second reads from 0x0012, with those bits
            // removed.
            if (ringTransaction(static_cast<u16>((address >> 8) & 7), static_cast<u16>(address | 0x4000), &st) ||
                (st & 0xAE))
                return kErrIoGenError;
            // The values read are discarded; the twelve register accesses matter for the time they
            // put between the two transactions.
            for (int i = 0; i < 12; ++i) (void)lrbRead8(kLrbAnalogDelay);
            if (ringTransaction(0, static_cast<u16>(address & 0xF8FF), &st) || (st & 0xAE)) return kErrIoGenError;
            u16 v = ringReadData();
            // AI keeps 12 bits, so 0xF123 becomes 0x0123; AHI keeps all 16.
            if (t == kIoAI) v &= 0x0FFF;
            out = v;
            return kOk;
        }
        if (ringInputType(t)) {
            GlobalLock g;
            // The SI mask leaves out bit 0x20, so that status bit fails the other ring inputs but
            // not SI.
            if (ringTransaction(0, address, &st) || (st & (t == kIoSI ? 0x8E : 0xAE))) return kErrIoGenError;
            out = ringReadData();
            return kOk;
        }
        switch (t) {
        case kIoMDI: {
            GlobalLock g;
            out = lrbRead16(kLrbDigitalIn + 2 * (address & 3));
            return kOk;
        }
        case kIoEAI: case kIoEBI: case kIoECI: case kIoEDI: case kIoFI: case kIoMI:
        case kIoXBI: case kIoBAI: case kIoLCI: case kIoMAI: return kOk;
        default: return kErrInvalidResourceType;
        }
    });
}

NXAPI void* get_rfsh_io_addr(const s_reg* pReg) {
    return edgeValue(nullptr, [&]() -> void* {
        u8* area0 = gProc.prfsh_cram[0];
        const s_ram* r = gProc.PRam;
        // iOff is a byte offset from the start of area 0 and must lie below MaxImageOffSet. The
        // I/O table is not consulted, so iNum plays no part.
        if (pReg == nullptr || area0 == nullptr || r == nullptr || pReg->iOff >= r->MaxImageOffSet) return nullptr;
        return area0 + pReg->iOff;
    });
}
