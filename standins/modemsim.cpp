// modemsim: a modem stand-in on a serial line. The library's side opens a
// pseudo-terminal linked at --pty-link (for instance $NX_ROOT/dev/COM1) as its
// port; modemsim answers the AT dialogue there and, once connected, relays
// the bytes to and from the far line --line (the CN stand-in's pseudo-
// terminal), as a pair of modems would.
//
//   modemsim --pty-link PATH [--line PATH] [--connect-delay MS] [--guard MS]
//            [--ready FILE]
//
// Command mode: each line ending in CR is a command. "ATD..." answers
// "CONNECT" after the connect delay and enters data mode; "ATH" / "ATH0"
// answers "OK" and hangs up; any other "AT..." answers "OK"; an empty line
// or text that is no command is ignored. Data mode: bytes are relayed both
// ways; "+++" after a guard time of silence and followed by one answers "OK"
// and returns to command mode (the far line is then not relayed).
// Each event is printed as one line: "cmd <text>", "connect", "escape",
// "hangup". SIGTERM or SIGINT ends it.
//
// Never: relay in command mode; fork.
#include "Serial.h"
#include "Win32.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::atomic<bool> gStop{false};
void onSignal(int) { gStop.store(true); }

void send(Win::SerialPort& p, const std::string& s) {
    u32 w = 0;
    p.write(reinterpret_cast<const u8*>(s.data()), static_cast<u32>(s.size()), 1000, &w);
}

void say(const std::string& event) {
    std::printf("%s\n", event.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string ptyLink, farLine, ready;
    u32 connectDelayMs = 1000, guardMs = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        if (k == "--pty-link") ptyLink = v, ++i;
        else if (k == "--line") farLine = v, ++i;
        else if (k == "--connect-delay") connectDelayMs = static_cast<u32>(std::strtoul(v, nullptr, 10)), ++i;
        else if (k == "--guard") guardMs = static_cast<u32>(std::strtoul(v, nullptr, 10)), ++i;
        else if (k == "--ready") ready = v, ++i;
        else {
            std::fprintf(stderr, "modemsim: unknown option %s\n", k.c_str());
            return 64;
        }
    }
    if (ptyLink.empty()) {
        std::fprintf(stderr, "usage: modemsim --pty-link PATH [--line PATH] [--connect-delay MS] [--guard MS]\n");
        return 64;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    u32 e = 0;
    std::unique_ptr<Win::PtyLine> line = Win::PtyLine::create(ptyLink, &e);
    if (!line) {
        std::fprintf(stderr, "modemsim: no pseudo-terminal at %s (%u)\n", ptyLink.c_str(), e);
        return 2;
    }
    std::unique_ptr<Win::SerialPort> near = line->masterPort();
    std::unique_ptr<Win::SerialPort> far;
    if (!farLine.empty()) {
        far = Win::openSerialPath(farLine, &e);
        if (!far) {
            std::fprintf(stderr, "modemsim: cannot open %s (%u)\n", farLine.c_str(), e);
            return 3;
        }
        Win::SerialSettings s;
        s.baudRate = 115200;
        far->setSettings(s);
        far->purge(true, true);
    }
    if (!ready.empty()) {
        if (std::FILE* f = std::fopen(ready.c_str(), "w")) {
            std::fputs(line->slaveName().c_str(), f);
            std::fclose(f);
        }
    }
    enum class Mode { kCommand, kDialling, kData, kEscape };
    Mode mode = Mode::kCommand;
    std::string cmd, held;
    u32 dialAt = 0, lastNearByte = Win::tickCount(), escapeAt = 0;
    u8 buf[4096];
    while (!gStop.load()) {
        const u32 now = Win::tickCount();
        const i32 n = near->read(buf, sizeof buf);
        if (n > 0) {
            if (mode == Mode::kCommand) {
                for (i32 i = 0; i < n; ++i) {
                    const char c = static_cast<char>(buf[i]);
                    if (c == '\r') {
                        if (cmd.size() >= 2 && (cmd[0] == 'A' || cmd[0] == 'a') && (cmd[1] == 'T' || cmd[1] == 't')) {
                            say("cmd " + cmd);
                            const std::string up = cmd.substr(2);
                            if (!up.empty() && (up[0] == 'D' || up[0] == 'd')) {
                                mode = Mode::kDialling;
                                dialAt = now;
                            } else if (!up.empty() && (up[0] == 'H' || up[0] == 'h')) {
                                send(*near, "\r\nOK\r\n");
                                say("hangup");
                            } else {
                                send(*near, "\r\nOK\r\n");
                            }
                        }
                        cmd.clear();
                    } else if (c != '\n' && cmd.size() < 256) {
                        cmd += c;
                    }
                }
            } else if (mode == Mode::kData || mode == Mode::kEscape) {
                const std::string bytes(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
                if (mode == Mode::kData && bytes == "+++" && now - lastNearByte >= guardMs) {
                    mode = Mode::kEscape;
                    held = bytes;
                    escapeAt = now;
                } else {
                    if (mode == Mode::kEscape) {
                        mode = Mode::kData;
                        if (far) send(*far, held);
                        held.clear();
                    }
                    if (far) send(*far, bytes);
                }
            }
            lastNearByte = now;
        }
        if (mode == Mode::kDialling && now - dialAt >= connectDelayMs) {
            send(*near, "\r\nCONNECT 115200\r\n");
            say("connect");
            mode = Mode::kData;
            lastNearByte = now;
            if (far) far->purge(true, false);
        }
        if (mode == Mode::kEscape && now - escapeAt >= guardMs && now - lastNearByte >= guardMs) {
            send(*near, "\r\nOK\r\n");
            say("escape");
            mode = Mode::kCommand;
            held.clear();
        }
        if (far) {
            const i32 m = far->read(buf, sizeof buf);
            if (m > 0 && mode == Mode::kData)
                send(*near, std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(m)));
        }
        if (n <= 0) Win::sleepMs(2);
    }
    return 0;
}
