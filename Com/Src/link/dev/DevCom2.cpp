// The transport of channel type 5: data-link frames on COM2 (see
// DevSerial_common.h). Its record DriverCOM2 is entry 5 of the transport table;
// the semaphore "COM2Semaphore" wakes the data-link server thread from any
// process.
//
// Callers: the engine through the record's slots. Never: open another port
// than COM2.
#include "DevSerial_common.h"

namespace {

// Never destroyed: process detach may close it after static destructors ran.
SerialTransport& makeTransport() {
    auto* t = new SerialTransport;
    t->config.fixedPort = 2;
    t->config.semaphoreName = "COM2Semaphore";
    t->hooks = processDataLinkHooks();
    return *t;
}

}  // namespace

SerialTransport& libraryCom2Transport() {
    static SerialTransport& t = makeTransport();
    return t;
}

Driver DriverCOM2 = makeSerialDriver(&libraryCom2Transport(), "COM2");
