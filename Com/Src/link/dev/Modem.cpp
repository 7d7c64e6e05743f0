// Modem dialling (see Modem.h). The dialogue:
//
//   dial:    log created, "Opening connection commands:"
//            INITCMD CR LF          reply phase (time 0, "OK")
//            ATD<T><NUMBER> CR LF   reply phase (CONN_TMO, "CONNECT"), sent
//                                   only with a NUMBER
//   hang-up: log appended, "\r\n\r\nClosing connection commands:"
//            ESC_WAIT of silence, "+++"   reply phase (ESC_WAIT, "OK")
//            ATH0 CR LF                   reply phase (time 0, "OK")
//
// A reply phase of time T runs rounds of 100 ms for max(T, 3,000) ms plus one
// round; each round takes what the port holds, at most 150 characters in
// all; the expected text cuts what is left to at most 3,000 ms. Each command
// is logged as "\r\n[send]" and its bytes, each phase as "[receive]" and the
// characters received.
//
// Callers: see Modem.h; the dialogue runs in the channel server's thread that
// opens or closes the transport. Never: look at the dialogue's replies for
// anything but the end of a phase.
#include "Modem.h"

#include "ComInternal.h"
#include "Ini.h"
#include "QrEnv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr u32 kProfileChars = 127;
constexpr u32 kFileNameChars = 79;  // an 80-byte buffer
constexpr u32 kMaxReplyChars = 150;
constexpr u32 kRoundMs = 100;
constexpr i64 kPhaseMinMs = 3000;
constexpr u32 kWriteWaitMs = 50;

class RealClock final : public ModemClock {
public:
    void sleepMs(u32 ms) override { Win::sleepMs(ms); }
};

RealClock gRealClock;
ModemClock* gClock = &gRealClock;

struct ModemState {
    bool bModemPresent = false;
    bool bModemFileNameReady = false;
    char szModemIniFile[kFileNameChars + 1] = {};
    Win::SerialPort* hModemPort = nullptr;
    FILE* hLogFile = nullptr;
};
ModemState gModem;

// The profile rules of the INI reader: a missing key gives the default; a
// text is cut to the buffer; an integer is its leading decimal digits (0
// when there are none).
std::string profileString(const Win::detail::IniData& ini, const char* key, const char* def) {
    const std::string* v = ini.find("GEN", key);
    std::string s = v ? *v : def;
    if (s.size() > kProfileChars) s.resize(kProfileChars);
    return s;
}

u32 profileInt(const Win::detail::IniData& ini, const char* key, u32 def) {
    const std::string* v = ini.find("GEN", key);
    if (!v) return def;
    const char* p = v->c_str();
    while (*p == ' ' || *p == '\t') ++p;
    bool neg = false;
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    u64 n = 0;
    while (*p >= '0' && *p <= '9' && n < 0xFFFFFFFFull) n = n * 10 + static_cast<u64>(*p++ - '0');
    if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;
    const u32 r = static_cast<u32>(n);
    return neg ? static_cast<u32>(0u - r) : r;
}

ModemFile currentFile() {
    LoadModemFileName();
    return readModemFile(Win::hostPath(gModem.szModemIniFile));
}

void logText(const char* s, size_t n) {
    if (gModem.hLogFile) {
        std::fwrite(s, 1, n, gModem.hLogFile);
        std::fflush(gModem.hLogFile);
    }
}
void logText(const char* s) { logText(s, std::strlen(s)); }

void CloseLogFile() {
    if (gModem.hLogFile) std::fclose(gModem.hLogFile);
    gModem.hLogFile = nullptr;
}

// Dialling creates the log anew; hang-up appends to it (creating it).
void OpenLogFile(bool bSconnFlag, const ModemFile& f) {
    CloseLogFile();
    if (f.logDir.empty()) return;
    const std::string path = Win::hostPath(f.logDir + "Modem.log");
    gModem.hLogFile = std::fopen(path.c_str(), bSconnFlag ? "ab" : "wb");
    if (!gModem.hLogFile) return;  // a log that cannot be made is skipped
    logText(bSconnFlag ? "\r\n\r\nClosing connection commands:" : "Opening connection commands:");
}

void ModemWriteString(const char* pString, u32 wChars) {
    logText("\r\n[send]");
    logText(pString, wChars);
    if (!gModem.hModemPort) return;
    u32 written = 0;
    gModem.hModemPort->write(reinterpret_cast<const u8*>(pString), wChars, kWriteWaitMs, &written);
}

int ModemReadChar() {
    Win::SerialPort* p = gModem.hModemPort;
    if (!p) return -1;
    const i32 q = p->queuedBytes();
    if (q <= 0) return -1;
    u8 b = 0;
    const i32 r = p->read(&b, 1);
    if (r == 1) return b;
    if (r == 0) p->purge(true, false);
    return -1;
}

bool contains(const char* hay, u32 n, const char* needle) {
    const size_t k = std::strlen(needle);
    if (k == 0 || k > n) return k == 0;
    return std::search(hay, hay + n, needle, needle + k) != hay + n;
}

bool ModemReadString(char* pString, u32* pwChars, u32 dwTimeout, const char* pSrcString) {
    i64 remaining = std::max<i64>(dwTimeout, kPhaseMinMs);
    u32 collected = 0;
    bool found = false;
    do {
        gClock->sleepMs(kRoundMs);
        while (collected < kMaxReplyChars) {
            const int c = ModemReadChar();
            if (c < 0) break;
            pString[collected++] = static_cast<char>(c);
        }
        if (pSrcString && contains(pString, collected, pSrcString)) {
            found = true;
            remaining = std::min<i64>(remaining, kPhaseMinMs);
        }
        remaining -= kRoundMs;
    } while (remaining >= 0 && collected < kMaxReplyChars);
    *pwChars = collected;
    logText("[receive]");
    logText(pString, collected);
    return found;
}

void sendLine(const std::string& text) {
    const std::string line = text + "\r\n";
    ModemWriteString(line.data(), static_cast<u32>(line.size()));
}

bool reply(u32 timeoutMs, const char* expected) {
    char buf[kMaxReplyChars];
    u32 n = 0;
    return ModemReadString(buf, &n, timeoutMs, expected);
}

}  // namespace

void modemSetClock(ModemClock* clock) { gClock = clock ? clock : &gRealClock; }

void modemResetState() {
    CloseLogFile();
    gModem = ModemState{};
}

void LoadModemFileName() {
    if (gModem.bModemFileNameReady) return;
    ENVGetProfileString("COM", "MODEMFILE", ".\\MODEM.INI", gModem.szModemIniFile, sizeof gModem.szModemIniFile);
    gModem.bModemFileNameReady = true;
}

ModemFile readModemFile(const std::string& hostPath) {
    Win::detail::IniData ini;
    std::ifstream in(hostPath, std::ios::binary);
    if (in) {
        std::stringstream s;
        s << in.rdbuf();
        ini.parse(s.str());
    }
    ModemFile f;
    f.initCmd = profileString(ini, "INITCMD", "");
    f.type = profileString(ini, "TYPE", "T");
    f.number = profileString(ini, "NUMBER", "");
    f.connTmoMs = profileInt(ini, "CONN_TMO", 120000);
    f.escWaitMs = profileInt(ini, "ESC_WAIT", 1000);
    f.logDir = profileString(ini, "LOGDIR", "");
    return f;
}

// An empty TYPE adds nothing: the number follows "ATD" directly.
std::string modemDialText(const std::string& type, const std::string& number) {
    std::string s = "ATD";
    if (!type.empty()) s += type[0];
    return s + number;
}

u32 ModemConnTimeout() {
    if (ENVGetProfileInt("COM", "MODEM", 0) == 0) return 0;
    return currentFile().connTmoMs;
}

u32 ModemConnect(Win::SerialPort* hComPort) {
    if (ENVGetProfileInt("COM", "MODEM", 0) != 1) return 0;
    gModem.bModemPresent = true;
    const ModemFile f = currentFile();
    OpenLogFile(false, f);
    gModem.hModemPort = hComPort;
    if (!hComPort || !hComPort->setEventMask(Win::kEvRxChar)) {
        CloseLogFile();
        return kErrOpenDatalinkChannelError;
    }
    sendLine(f.initCmd);
    reply(0, "OK");
    // The dial command goes out only with a number to dial.
    if (!f.number.empty()) sendLine(modemDialText(f.type, f.number));
    reply(f.connTmoMs, "CONNECT");
    hComPort->setEventMask(Win::kEvRxFlag);
    CloseLogFile();
    return 0;
}

u32 ModemSconnect() {
    if (!gModem.bModemPresent || !gModem.hModemPort) return 0;
    const ModemFile f = currentFile();
    OpenLogFile(true, f);
    if (!gModem.hModemPort->setEventMask(Win::kEvRxChar)) {
        CloseLogFile();
        return kErrCloseDatalinkChannelError;
    }
    gClock->sleepMs(f.escWaitMs);
    ModemWriteString("+++", 3);
    reply(f.escWaitMs, "OK");
    sendLine("ATH0");
    reply(0, "OK");
    CloseLogFile();
    gModem.bModemPresent = false;
    gModem.hModemPort = nullptr;  // the port is closed right after
    return 0;
}
