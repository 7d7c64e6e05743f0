// The transport of channel type 4: data-link frames on COM1 (see
// DevSerial_common.h). Its record DriverCOM1 is entry 4 of the transport table;
// the semaphore "COM1Semaphore" wakes the data-link server thread from any
// process.
//
// Callers: the engine through the record's slots. Never: open another port
// than COM1.
#include "DevSerial_common.h"

namespace {

// Never destroyed: process detach may close it after static destructors ran.
SerialTransport& makeTransport() {
    auto* t = new SerialTransport;
    t->config.fixedPort = 1;
    t->config.semaphoreName = "COM1Semaphore";
    t->hooks = processDataLinkHooks();
    return *t;
}

}  // namespace

SerialTransport& libraryCom1Transport() {
    static SerialTransport& t = makeTransport();
    return t;
}

Driver DriverCOM1 = makeSerialDriver(&libraryCom1Transport(), "COM1");
