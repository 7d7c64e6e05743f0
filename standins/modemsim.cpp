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
#include "NxCli.h"
#include "modemsim_lines.h"
#include "Serial.h"
#include "Win32.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const nxcli::Program kProgram{
    "modemsim", "usage: modemsim --pty-link PATH [--line PATH] [--connect-delay MS] [--guard MS] [--ready FILE]\n",
    "A modem on a serial line: the library's side opens the pseudo-terminal linked\n"
    "at --pty-link (for instance $NX_ROOT/dev/COM1) as its port; modemsim answers\n"
    "the AT dialogue there and, once connected, relays the bytes to and from the\n"
    "far line --line (the CN stand-in's pseudo-terminal).\n"
    "  --connect-delay MS   from ATD to CONNECT (default 1000)\n"
    "  --guard MS           the silence around \"+++\" (default 1000)\n"
    "  --ready FILE         written with the pseudo-terminal's name once it listens\n"
    "Each event is one line on stdout: \"cmd TEXT\", \"connect\", \"escape\",\n"
    "\"hangup\". SIGTERM or SIGINT end it.\n"
    "Exit status: 0, 1 when a line cannot be opened, 2 for a usage error.\n"};

std::atomic<bool> gStop{false};
void onSignal(int) { gStop.store(true); }

void send(Win::SerialPort& p, const std::string& s) {
    u32 w = 0;
    p.write(reinterpret_cast<const u8*>(s.data()), static_cast<u32>(s.size()), 1000, &w);
}

const char* systemText(u32 e) {
    Win::SystemErrorText t{"", "(no text)"};
    Win::systemErrorText(e, &t);
    return t.text;
}

void say(const std::string& event) {
    std::printf("%s\n", event.c_str());
    std::fflush(stdout);
}

}  // namespace

// A whole decimal number of at most 3600000 (ms).
bool milliseconds(const char* v, u32* out) {
    unsigned long long n = 0;
    if (!nxcli::wholeNumber(v, 0, 3600000, &n)) return false;
    *out = static_cast<u32>(n);
    return true;
}

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    std::string ptyLink, farLine, ready;
    u32 connectDelayMs = 1000, guardMs = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (k != "--pty-link" && k != "--line" && k != "--connect-delay" && k != "--guard" && k != "--ready")
            return nxcli::usageError(kProgram, "unknown option %s", k.c_str());
        if (i + 1 >= argc) return nxcli::usageError(kProgram, "%s needs a value", k.c_str());
        const char* v = argv[++i];
        if (k == "--pty-link") ptyLink = v;
        else if (k == "--line") farLine = v;
        else if (k == "--ready") ready = v;
        else if (!milliseconds(v, k == "--guard" ? &guardMs : &connectDelayMs))
            return nxcli::usageError(kProgram, "%s takes 0 to 3600000 ms, not %s", k.c_str(), v);
    }
    if (ptyLink.empty()) return nxcli::usageError(kProgram, "--pty-link is needed");
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    u32 e = 0;
    std::unique_ptr<Win::PtyLine> line = Win::PtyLine::create(ptyLink, &e);
    if (!line) {
        return nxcli::failureText(kProgram, "no pseudo-terminal at %s: error %u %s", ptyLink.c_str(), e,
                                  systemText(e));
    }
    std::unique_ptr<Win::SerialPort> near = line->masterPort();
    std::unique_ptr<Win::SerialPort> far;
    if (!farLine.empty()) {
        far = Win::openSerialPath(farLine, &e);
        if (!far) {
            return nxcli::failureText(kProgram, "cannot open %s: error %u %s", farLine.c_str(), e, systemText(e));
        }
        Win::SerialSettings s;
        s.baudRate = 115200;
        far->setSettings(s);
        far->purge(true, true);
    }
    std::fprintf(stderr, "modemsim: a modem on %s (%s), far line %s\n", ptyLink.c_str(), line->slaveName().c_str(),
                 farLine.empty() ? "none" : farLine.c_str());
    if (!ready.empty()) {
        if (std::FILE* f = std::fopen(ready.c_str(), "w")) {
            std::fputs(line->slaveName().c_str(), f);
            std::fclose(f);
        }
    }
    enum class Mode { kCommand, kDialling, kData, kEscape };
    Mode mode = Mode::kCommand;
    modemsim::AtLines atLines;
    std::string held;
    u32 dialAt = 0, lastNearByte = Win::tickCount(), escapeAt = 0;
    u8 buf[4096];
    while (!gStop.load()) {
        const u32 now = Win::tickCount();
        const i32 n = near->read(buf, sizeof buf);
        if (n > 0) {
            if (mode == Mode::kCommand) {
                std::vector<modemsim::AtCommand> commands;
                atLines.feed(reinterpret_cast<const char*>(buf), static_cast<size_t>(n), &commands);
                for (const modemsim::AtCommand& c : commands) {
                    say("cmd " + c.text);
                    if (c.kind == modemsim::AtKind::kDial) {
                        mode = Mode::kDialling;
                        dialAt = now;
                    } else if (c.kind == modemsim::AtKind::kHangUp) {
                        send(*near, "\r\nOK\r\n");
                        say("hangup");
                    } else {
                        send(*near, "\r\nOK\r\n");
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
