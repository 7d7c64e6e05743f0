// The transport of channel type 8: data-link frames on the configured serial
// port, "COM%d" with COM/PORT written into the record's name at every open
// (see DevSerial_common.h). Its record DriverSER is entry 8 of the transport
// table; the semaphore "SERSemaphore" wakes the data-link server thread
// from any process. Also the lookup of the three library transports.
//
// Callers: the engine through the record's slots; tests (the lookup).
// Never: keep a port name from an earlier open.
#include "DevSerial_common.h"

SerialTransport& libraryCom1Transport();
SerialTransport& libraryCom2Transport();

namespace {

// Never destroyed: process detach may close it after static destructors ran.
SerialTransport& makeTransport() {
    auto* t = new SerialTransport;
    t->config.fixedPort = 0;
    t->config.semaphoreName = "SERSemaphore";
    t->hooks = processDataLinkHooks();
    return *t;
}

SerialTransport& librarySerTransport() {
    static SerialTransport& t = makeTransport();
    return t;
}

}  // namespace

Driver DriverSER = makeSerialDriver(&librarySerTransport(), "COMxxx");

SerialTransport& librarySerialTransport(u32 channelType) {
    if (channelType == 4) return libraryCom1Transport();
    if (channelType == 5) return libraryCom2Transport();
    return librarySerTransport();
}
