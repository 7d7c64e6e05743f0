// The transport table: one Driver record per transport, indexed by channel
// type. Each transport module defines its own record under the same name; the
// placeholders here stand until it does (a strong definition in the
// transport's module replaces the weak one below) and answer 4209 ("init
// datalink channel error") from DevInit, so choosing a transport that is not
// built fails cleanly at start-up.
//
// Callers: InitDataLink once per process. Never: hold state of its own beyond
// the records (each process has its own copy of every record).
//
//   index record       Name              DevInfo  DevTimeout DevLimits mode
//   0     none         (local: no data link)
//   1     DriverLPT    "LPT"             0        300        512       polled
//   2     DriverFBR    "OpticalFibre"    0        300        995       polled
//   3     DriverDP     "DualPort"        0        300        995       polled
//   4     DriverCOM1   "COM1"            ~0       780        256       threaded
//   5     DriverCOM2   "COM2"            ~0       780        256       threaded
//   6     DriverDPXP   "XP Redir Driver" 0        300        995       polled
//   7     DriverNET    "NWK"             ~0       600        995       threaded
//   8     DriverSER    "COMxxx"          ~0       780        256       threaded
//   9     DriverDPXP   (the record of 6; choosing 9 writes 512 and 300 into it)
#include "DataLink.h"

#include "NxErrors.h"

namespace {

u32 notBuilt(Driver*) { return kErrInitDatalinkChannelError; }

constexpr u32 kClosed = 0xFFFFFFFFu;

}  // namespace

#define NX_PLACEHOLDER_DRIVER(name, text, info, timeout, limits)                                 \
    __attribute__((weak)) Driver name = {text, info, timeout, limits, notBuilt, nullptr, nullptr, \
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}

NX_PLACEHOLDER_DRIVER(DriverLPT, "LPT", 0, 300, 512);
NX_PLACEHOLDER_DRIVER(DriverFBR, "OpticalFibre", 0, 300, 995);
NX_PLACEHOLDER_DRIVER(DriverDP, "DualPort", 0, 300, 995);
NX_PLACEHOLDER_DRIVER(DriverCOM1, "COM1", kClosed, 780, 256);
NX_PLACEHOLDER_DRIVER(DriverCOM2, "COM2", kClosed, 780, 256);
NX_PLACEHOLDER_DRIVER(DriverDPXP, "XP Redir Driver", 0, 300, 995);
NX_PLACEHOLDER_DRIVER(DriverNET, "NWK", kClosed, 600, 995);
NX_PLACEHOLDER_DRIVER(DriverSER, "COMxxx", kClosed, 780, 256);

#undef NX_PLACEHOLDER_DRIVER

Driver* const pDriversCList[kNumDrivers] = {nullptr,     &DriverLPT,  &DriverFBR, &DriverDP,
                                            &DriverCOM1, &DriverCOM2, &DriverDPXP, &DriverNET,
                                            &DriverSER,  &DriverDPXP};

bool driverIsPlaceholder(const Driver* d) { return d != nullptr && d->DevInit == notBuilt; }

bool driverIsPolled(u32 iDriver) {
    return iDriver == 1 || iDriver == 2 || iDriver == 3 || iDriver == 6 || iDriver == 9;
}
