// The transport table: one Driver record per transport, indexed by channel
// type, each record defined by its transport module; and the one function
// that builds a record. A transport missing from the build is a link error,
// never a record that fails at run time.
//
// Callers: InitDataLink once per process (the table); every transport module
// and the stand-ins' own links once at static initialisation (makeDriver).
// Never: hold state of its own beyond the records (each process has its own
// copy of every record).
//
//   index record       module            Name              DevInfo DevTimeout DevLimits mode
//   0     none         (local: no data link)
//   1     DriverLPT    DevLPT.cpp        "LPT"             0       300        512       polled
//   2     DriverFBR    DevFbr.cpp        "OpticalFibre"    0       300        995       polled
//   3     DriverDP     DevDp.cpp         "DualPort"        0       300        995       polled
//   4     DriverCOM1   DevCom1.cpp       "COM1"            ~0      780        256       threaded
//   5     DriverCOM2   DevCom2.cpp       "COM2"            ~0      780        256       threaded
//   6     DriverDPXP   DevDpXp.cpp       "XP Redir Driver" 0       300        995       polled
//   7     DriverNET    DevNet.cpp        "NWK"             ~0      600        995       threaded
//   8     DriverSER    DevSer.cpp        "COMxxx"          ~0      780        256       threaded
//   9     DriverDPXP   (the record of 6; choosing 9 writes 512 and 300 into it)
#include "DataLink.h"

#include <cstdio>

Driver makeDriver(const char* name, u32 info, u32 timeoutMs, u32 limits, const DriverSlots& slots, void* ctx) {
    Driver d{};
    std::snprintf(d.Name, sizeof d.Name, "%s", name ? name : "");
    d.DevInfo = info;
    d.DevTimeout = timeoutMs;
    d.DevLimits = limits;
    d.DevInit = slots.DevInit;
    d.DevReset = slots.DevReset;
    d.DevOpen = slots.DevOpen;
    d.DevClose = slots.DevClose;
    d.DevCtrl = slots.DevCtrl;
    d.DevExcpt = slots.DevExcpt;
    d.DevResume = slots.DevResume;
    d.DevRead = slots.DevRead;
    d.DevWrite = slots.DevWrite;
    d.DevWriteMany = slots.DevWriteMany;
    d.Ctx = ctx;
    return d;
}

Driver* const pDriversCList[kNumDrivers] = {nullptr,     &DriverLPT,  &DriverFBR, &DriverDP,
                                            &DriverCOM1, &DriverCOM2, &DriverDPXP, &DriverNET,
                                            &DriverSER,  &DriverDPXP};

bool driverIsPolled(u32 iDriver) {
    return iDriver == 1 || iDriver == 2 || iDriver == 3 || iDriver == 6 || iDriver == 9;
}
