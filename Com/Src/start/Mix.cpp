// Small exports that report the set-up: the channel type in use and the board,
// the channel-type names, the data sizes of the services, three setting
// readers, the library version, the board and node numbers, and the check the
// local memory server makes before it serves a request.
//
// Callers: the control's programs and the service modules, at start-up and
// now and then; CanExecuteOperation once per local memory request.
// Never: take a lock for what is a plain read; report a size that is odd.
#include "ChanInternal.h"
#include "Edge.h"
#include "ComInternal.h"
#include "NxCli.h"
#include "QrEnv.h"

#include <cstdlib>
#include <strings.h>

namespace {

// Channel data size of the link in use, or of a frame without a link.
u32 channelDataSize() { return GetMaxChannelDataSize(); }

u32 evenBelow(u32 size, u32 header) { return size > header ? (size - header) & ~1u : 0; }

struct ChannelName {
    const char* name;
    u32 type;
};
constexpr ChannelName kChannelNames[] = {
    {"PARALLELA", 1}, {"FIBRA", 2}, {"DUALPORT", 3}, {"COM1", 4},
    {"COM2", 5},      {"NETWORK", 7}, {"SERIALE", 8},
};

constexpr u32 kBaudRates[] = {110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
constexpr u32 kDefaultBaud = 115200;

// Opcodes that touch shared area 0 and are refused while it is not usable.
bool areaOpcode(u32 op) { return (op >= 1 && op <= 8) || op == 20 || op == 21 || op == 30; }

}  // namespace

NXAPI uint32_t GetComunicationChannel(uint8_t* board) {
    return edgeValue(0, [&]() -> uint32_t {
        if (board) *board = gProc.PRam ? gProc.PRam->bLRBId : 15;
        return gProc.PrivateCOM_ComunicationChannel;
    });
}

NXAPI uint32_t ConvComunicationChannel(const char* name) {
    return edgeValue(0, [&]() -> uint32_t {
        if (name == nullptr) return 0;
        for (const ChannelName& c : kChannelNames)
            if (strcasecmp(name, c.name) == 0) return c.type;
        return 0;
    });
}

NXAPI uint32_t GetMaxRemoteMemoryAccessDataSize(void) {
    return edgeValue(0, [&]() -> uint32_t {
        return evenBelow(channelDataSize(), 8);
    });
}
NXAPI uint32_t GetMaxProgramFlashDataSize(void) {
    return edgeValue(0, [&]() -> uint32_t {
        return evenBelow(channelDataSize(), 8);
    });
}
NXAPI uint32_t GetMaxRemoteMemServiceDataSize(void) {
    return edgeValue(0, [&]() -> uint32_t {
        return evenBelow(channelDataSize(), 10);
    });
}
NXAPI uint32_t GetMaxRemoteFileSystemDataSize(void) {
    return edgeValue(0, [&]() -> uint32_t {
        return evenBelow(channelDataSize(), 78);
    });
}

NXAPI uint32_t GetOpenChanTimeout(void) {
    return edgeValue(0, [&]() -> uint32_t {
        return openChanTimeoutMs();
    });
}

NXAPI uint32_t GetSerPort(void) {
    return edgeValue(0, [&]() -> uint32_t {
        return static_cast<u32>(ENVGetProfileInt("COM", "PORT", 1));
    });
}

NXAPI uint32_t GetDCBBaudRate(void) {
    return edgeValue(0, [&]() -> uint32_t {
        char text[128] = {};
        if (ENVGetString("COM", "BAUD", text) != 0) return kDefaultBaud;
        const char* p = text;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p < '0' || *p > '9') return kDefaultBaud;
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 10);
        for (u32 rate : kBaudRates)
            if (v == rate) return rate;
        return kDefaultBaud;
    });
}

NXAPI void sc_delay(uint32_t ms) { edgeVoid([&] { Win::sleepMs(ms); }); }
NXAPI uint32_t com_vers(void) { return edgeValue(0, [&]() -> uint32_t { return nxcli::kComVers; }); }
NXAPI uint32_t get_my_board(void) {
    return edgeValue(0, [&]() -> uint32_t {
        return gProc.PRam ? gProc.PRam->myself_board : 0;
    });
}
NXAPI uint32_t get_my_node(void) { return edgeValue(0, [&]() -> uint32_t { return 0; }); }

NXAPI uint32_t CanExecuteOperation(uint32_t opcode, uint32_t* error) {
    return edgeValue(0, [&]() -> uint32_t {
        if (error) *error = 0;
        const bool usable = gProc.prfsh_cram[0] != nullptr && gProc.PrivateCOM_init_board_ERROR == 0;
        if (usable || !areaOpcode(opcode)) return 1;
        u32 e = gProc.PrivateCOM_init_board_ERROR;
        if (e == 0 || e == kErrDefcnFileNotPresent) e = kErrRemoteDefcnFileNotPresent;
        if (error) *error = e;
        return 0;
    });
}
