// Modem dialling on a serial transport: the AT dialogue from the modem file
// (section GEN: INITCMD, TYPE, NUMBER, CONN_TMO, ESC_WAIT, LOGDIR), the log
// "Modem.log", and the connection time-out that waiting processes add.
//
// Callers: the serial transports' open (ModemConnect, before the receiver
// starts) and close (ModemSconnect, after it ended), in the channel server;
// start-up (ModemConnTimeout) in every process. Tests drive the dialogue in
// virtual time through modemSetClock.
// Never: fail the transport's open for a missing or wrong reply; write the
// log when it cannot be created.
#pragma once

#include "NxTypes.h"
#include "Serial.h"

#include <string>

// The time the reply phases run on (sleeps and the clock they are measured
// against). Null restores the real one.
class ModemClock {
public:
    virtual ~ModemClock() = default;
    virtual void sleepMs(u32 ms) = 0;
};
void modemSetClock(ModemClock* clock);

// Dials when COM/MODEM is 1: 0, or 4211 when the event mask cannot be set.
u32 ModemConnect(Win::SerialPort* hComPort);
// Hangs up a modem that was dialled: 0, or 4212.
u32 ModemSconnect();
// GEN/CONN_TMO when COM/MODEM is nonzero (default 120,000 ms), else 0.
u32 ModemConnTimeout();
// COM/MODEMFILE, once per process (80 characters at most).
void LoadModemFileName();

// ---- parts the tests look at ----------------------------------------------------

struct ModemFile {
    std::string initCmd;
    std::string type = "T";
    std::string number;
    u32 connTmoMs = 120000;
    u32 escWaitMs = 1000;
    std::string logDir;
};
// The GEN section of a modem file through the profile rules (a missing file
// or key gives the default; texts cut at 127 characters).
ModemFile readModemFile(const std::string& hostPath);
// The dial text without its line end: "ATD", the first character of TYPE
// (nothing for an empty TYPE), then NUMBER.
std::string modemDialText(const std::string& type, const std::string& number);
// Forgets the per-process state (the file name read once, the modem present).
void modemResetState();
