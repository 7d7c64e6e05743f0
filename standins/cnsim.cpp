// cnsim: the CN stand-in. It plays the CN's side of the link to the library
// over UDP: the project's data-link engine, the channel server side of the
// channels the library opens, the services of cnsim_services.cpp, fault
// injection and a transcript of requests.
//
//   cnsim --peer-port P [--local-port L] [--peer-host H] [--version 1|2|3]
//         [--conn-nak] [--control SOCKET] [--transcript FILE] [--ready FILE]
//         [--seed N] [--data-timeout MS] [--mem-base ADDR] [--defcn FILE]
//   --mem-base and --defcn place and size the memory image of area 0
//   (cnsim_mem.h) and make the file's text the CN's definition text
//   (cnsim_defcn.h); memfault commands inject memory-service faults, defcn
//   commands change the text and what services 8 and 41 answer.
//   --iotab FILE  the CN's I/O redirection table, answered by services 20
//   and 21 (cnsim_iotab.h).
//   With --defcn the CN keeps its checksummed variables as cnsim_chk.h says:
//   they come back at start from ChkData.bin or ChkDatb.bin in the folder of
//   its own COM/CHKDATA setting (its NX_INI), and a line
//   "cnsim: checksummed data: ..." tells from where.
//   cnsim --pty-link PATH [--baud B] [...]   the link over a pseudo-terminal
//         whose slave is linked at PATH (e.g. $NX_ROOT/dev/COM1 of the library)
//
//   cnsim --board-link [...]   the link over the board mailbox that boardsim
//         plays (cnsim_board.cpp); cnsim then runs in the library's NX_NS,
//         since the board window belongs to the namespace
//   cnsim --lpt-link [...]   the link over the parallel port cells of the
//         namespace's simulated board (cnsim_lpt.cpp), in the library's NX_NS
//
// It runs in its own NX_NS and NX_ROOT (it is another machine). --ready is
// written with the bound UDP port once the CN listens. Control commands, one
// line each on the local stream socket --control (default $NX_ROOT/cnsim.ctl),
// each answered by one line ("ok ..." or "error ..."):
//   drop N | droprate PCT | delay MS | resync | connnak on|off |
//   nakdata on|off | stray sync|ack|nak|connnak [VERSION] | stats | quit,
//   and the file-system and flash faults
//   of cnsim_fs.h (fsfault, fsshort, flashfault, flashshort), the remote
//   services' krasfault, krasset and krasget (cnsim_kras.cpp; their
//   transcript goes to the --transcript file's name + ".kras")
// SIGTERM, SIGINT or "quit" end it cleanly; the last stats line goes to stdout.
//
// Never: fork; leave its control socket file behind.
#include "cnsim.h"
#include "cnsim_chk.h"
#include "cnsim_defcn.h"
#include "cnsim_iotab.h"
#include "cnsim_mem.h"
#include "cnsim_fs.h"
#include "cnsim_kras.h"

#include "ControlServer.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> gStop{false};

void onSignal(int) { gStop.store(true); }

bool writeFileAtomic(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// "stray KIND [VERSION]": one header-only frame on the wire, the CN's link
// untouched (VERSION 0 to 7, default the link's own).
std::string strayFrame(cnsim::Cn& cn, const std::string& line) {
    char cmd[32] = {}, kind[32] = {}, ver[32] = {};
    const int n = std::sscanf(line.c_str(), "%31s %31s %31s", cmd, kind, ver);
    const std::string k = kind;
    u8 fk;
    if (k == "sync") fk = fk_sync;
    else if (k == "ack") fk = fk_ack;
    else if (k == "nak") fk = fk_nak;
    else if (k == "connnak") fk = fk_conn_nak;
    else return "error stray sync|ack|nak|connnak [VERSION]";
    u8 version = 0xFF;
    if (n == 3) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(ver, &end, 10);
        if (end == ver || *end != '\0' || v > 7) return "error version 0 to 7";
        version = static_cast<u8>(v);
    }
    return cn.sendStray(fk, version) ? "ok" : "error the link does not run over UDP";
}

std::string answer(cnsim::Cn& cn, const std::string& line) {
    char cmd[32] = {}, arg[64] = {};
    if (std::sscanf(line.c_str(), "%31s %63s", cmd, arg) < 1) return "error empty";
    const std::string c = cmd, a = arg;
    const auto num = [&a] { return static_cast<u32>(std::strtoul(a.c_str(), nullptr, 10)); };
    if (c == "drop") cn.faults.dropNext.store(num());
    else if (c == "droprate") cn.faults.dropPercent.store(num() > 100 ? 100 : num());
    else if (c == "delay") cn.faults.delayMs.store(num());
    else if (c == "resync") cn.resync();
    else if (c == "connnak") cn.faults.connNak.store(a == "on");
    else if (c == "stray") return strayFrame(cn, line);
    else if (c == "nakdata") cn.faults.nakData.store(a == "on");
    else if (c == "stats") return "ok " + cn.stats();
    else if (c == "quit") gStop.store(true);
    else if (std::string r; cnsim::serviceCommand(line, &r)) return r;
    else if (std::string r; cnsim::memCommand(line, &r)) return r;
    else if (std::string r; cnsim::defcnCommand(line, &r)) return r;
    else if (std::string r; cnsim::krasCommand(line, &r)) return r;
    else return "error unknown command";
    return "ok";
}

u16 portArg(const char* v) {
    const unsigned long p = std::strtoul(v, nullptr, 10);
    return p > 65535 ? 0 : static_cast<u16>(p);
}

}  // namespace

int main(int argc, char** argv) {
    cnsim::Options o;
    u32 memBase = cnsim::kMemDefaultBase;
    std::string memDefcn;
    std::string iotab;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        if (k == "--local-port") o.localPort = portArg(v), ++i;
        else if (k == "--peer-port") o.peerPort = portArg(v), ++i;
        else if (k == "--peer-host") o.peerHost = v, ++i;
        else if (k == "--version") o.version = static_cast<u8>(std::strtoul(v, nullptr, 10) & 7), ++i;
        else if (k == "--conn-nak") o.connNak = true;
        else if (k == "--control") o.controlPath = v, ++i;
        else if (k == "--transcript") o.transcriptPath = v, ++i;
        else if (k == "--ready") o.readyPath = v, ++i;
        else if (k == "--data-timeout") o.dataTimeoutMs = static_cast<u32>(std::strtoul(v, nullptr, 10)), ++i;
        else if (k == "--pty-link") o.ptyLink = v, ++i;
        else if (k == "--board-link") o.boardLink = true;
        else if (k == "--lpt-link") o.lptLink = true;
        else if (k == "--baud") o.baudRate = static_cast<u32>(std::strtoul(v, nullptr, 10)), ++i;
        else if (k == "--mem-base") memBase = static_cast<u32>(std::strtoul(v, nullptr, 0)), ++i;
        else if (k == "--defcn") memDefcn = v, ++i;
        else if (k == "--iotab") iotab = v, ++i;
        else if (k == "--seed") o.seed = static_cast<u32>(std::strtoul(v, nullptr, 10)), ++i;
        else {
            std::fprintf(stderr, "cnsim: unknown option %s\n", k.c_str());
            return 64;
        }
    }
    if (o.version < 1 || o.version > 3) o.version = 3;
    if (memDefcn.empty()) {
        cnsim::memSetImage(memBase, cnsim::kMemDefaultBytes);
    } else if (u32 e = cnsim::defcnSimLoad(memDefcn, memBase)) {
        std::fprintf(stderr, "cnsim: definition file %s: %u\n", memDefcn.c_str(), e);
        return 2;
    }
    if (!iotab.empty()) {
        if (u32 e = cnsim::iotabLoad(iotab)) {
            std::fprintf(stderr, "cnsim: I/O table %s: %u\n", iotab.c_str(), e);
            return 2;
        }
    }
    if (o.controlPath.empty()) o.controlPath = Win::rootDir() + "/cnsim.ctl";
    if (!o.transcriptPath.empty()) cnsim::krasSetTranscript(o.transcriptPath + ".kras");
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    if (Win::nsAttach() != 0) {
        std::fprintf(stderr, "cnsim: cannot attach to its namespace\n");
        return 2;
    }
    // The retained data come back before the link answers anybody.
    if (!memDefcn.empty()) std::printf("\ncnsim: checksummed data: %s\n", cnsim::chkSimStart().c_str());
    int rc = 0;
    {
        u32 e = 0;
        std::unique_ptr<cnsim::Cn> cn = cnsim::makeCn(o, &e);
        if (!cn) {
            std::fprintf(stderr, "cnsim: link start failed: %u\n", e);
            Win::nsDetach();
            return 3;
        }
        // The control socket: one client at a time, one line per command.
        Win::ControlServer server;
        std::thread control;
        if (server.listen(o.controlPath))
            control = std::thread([&] {
                server.serve([&](const std::string& line) { return answer(*cn, line); },
                             [] { return gStop.load(); }, 200);
            });
        else
            std::fprintf(stderr, "cnsim: no control socket at %s\n", o.controlPath.c_str());
        if (o.lptLink)
            std::printf("cnsim: listening on the parallel port of namespace %s, version %u\n",
                        Win::nsName().c_str(), o.version);
        else if (o.boardLink)
            std::printf("cnsim: listening on the board mailbox of namespace %s, version %u\n",
                        Win::nsName().c_str(), o.version);
        else if (!o.ptyLink.empty())
            std::printf("cnsim: listening on pty %s, version %u\n", o.ptyLink.c_str(), o.version);
        else
            std::printf("cnsim: listening on udp %u, peer %s:%u, version %u\n", cn->boundPort(),
                        o.peerHost.c_str(), o.peerPort, o.version);
        std::fflush(stdout);
        if (!o.readyPath.empty() && !writeFileAtomic(o.readyPath, std::to_string(cn->boundPort()) + "\n"))
            rc = 4;
        while (!gStop.load() && rc == 0) {
            Win::sleepMs(20);
            cnsim::krasTick(*cn);
            if (cnsim::memTakeResync()) cn->resync();
        }
        gStop.store(true);
        server.requestStop();
        if (control.joinable()) control.join();
        server.close();
        std::printf("cnsim: %s\n", cn->stats().c_str());
        std::fflush(stdout);
        cn->stop();
    }
    Win::nsDetach();
    return rc;
}
