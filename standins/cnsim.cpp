// cnsim: the CN stand-in. It plays the CN's side of the link to the library
// over UDP: the project's data-link engine, the channel server side of the
// channels the library opens, the services of cnsim_services.cpp, fault
// injection and a transcript of requests.
//
//   cnsim --peer-port P [--local-port L] [--peer-host H] [--link-version 1|2|3]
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
// written with the bound UDP port once the CN listens, after one line on
// stderr that says what it serves. -h/--help, --version and the exit codes
// keep the programs' convention (NxCli.h); "--version N" is the older
// spelling of --link-version N. Control commands, one
// line each on the local stream socket --control (default $NX_ROOT/cnsim.ctl),
// each answered by one line ("ok ..." or "error ..."):
//   drop N | droprate PCT | delay MS | resync | connnak on|off |
//   nakdata on|off | stray sync|ack|nak|connnak [VERSION] | stats | help |
//   quit, and the file-system and flash faults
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
#include "NxCli.h"
#include "NxTool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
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

// The control commands, as "help" answers them (docs/cnsim.md has each).
constexpr char kCommandWords[] =
    "drop N | droprate PCT | delay MS | resync | connnak on|off | stray sync|ack|nak|connnak [VERSION] | "
    "nakdata on|off | timerlag MS | stats | help | quit | "
    "fsfault OP error|truncate|nak ... | fsshort N | flashfault OP error|truncate|nak ... | flashshort N | "
    "memfault error|oversize|short|delay|nak|drop|resync|clear ... | defcn text|length|noterm|path|reset ... | "
    "krasfault error|delay|silent|clear ... | krasset NAME VALUE | krasget NAME | syserr get|length|next ...";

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
    else if (c == "timerlag") cn.faults.timerLagMs.store(num());
    else if (c == "stats") return "ok " + cn.stats();
    else if (c == "help") return std::string("ok ") + kCommandWords;
    else if (c == "quit") gStop.store(true);
    else if (std::string r; cnsim::serviceCommand(line, &r)) return r;
    else if (std::string r; cnsim::memCommand(line, &r)) return r;
    else if (std::string r; cnsim::defcnCommand(line, &r)) return r;
    else if (std::string r; cnsim::krasCommand(line, &r)) return r;
    else return "error unknown command";
    return "ok";
}

const nxcli::Program kProgram{
    "cnsim",
    "usage: cnsim [--local-port L] [--peer-port P] [--peer-host H] [--link-version 1|2|3]\n"
    "             [--conn-nak] [--control SOCKET] [--transcript FILE] [--ready FILE]\n"
    "             [--seed N] [--data-timeout MS] [--mem-base ADDR] [--defcn FILE] [--iotab FILE]\n"
    "             [--pty-link PATH [--baud B] | --board-link | --lpt-link]\n",
    "The CN stand-in: plays the control's processor at the far end of the link\n"
    "(UDP by default; a pseudo-terminal, the board mailbox or the parallel port),\n"
    "with the CN's channels, services, memory image, definitions, file system,\n"
    "flash and I/O table, and fault injection through its control socket\n"
    "(default $NX_ROOT/cnsim.ctl; the command \"help\" lists the commands).\n"
    "Run it with an NX_NS and NX_ROOT of its own: it is another machine.\n"
    "  --local-port L      the UDP port it binds (0: a free one, in the --ready file)\n"
    "  --peer-port P       the library's UDP port (default 272)\n"
    "  --peer-host H       the library's address (default 127.0.0.1)\n"
    "  --link-version N    the data-link version it speaks, 1 to 3 (default 3)\n"
    "  --conn-nak          refuse every connection (the library reports 4104)\n"
    "  --control SOCKET    its control socket\n"
    "  --transcript FILE   every request and reply, one line each\n"
    "  --ready FILE        written with the bound port once it listens\n"
    "  --seed N            seed of its fault generator\n"
    "  --data-timeout MS   its retransmission time-out (0: the transport's own)\n"
    "  --mem-base ADDR     the CN address of shared area 0 (default 0x200000)\n"
    "  --defcn FILE        its definition file (memory image and definitions)\n"
    "  --iotab FILE        its I/O redirection table\n"
    "  --pty-link PATH     the link over a pseudo-terminal linked at PATH\n"
    "  --baud B            the serial line's rate (default 115200)\n"
    "  --board-link        the link over the board mailbox (boardsim), in the library's NX_NS\n"
    "  --lpt-link          the link over the simulated parallel port, in the library's NX_NS\n"
    "It prints what it serves on stderr when it listens, and its last stats line\n"
    "on stdout when it ends (SIGTERM, SIGINT or the quit command).\n"
    "Exit status: 0, 1 on a failure (definition file, I/O table, link, ready\n"
    "file), 2 for a usage error.\n",
    nxcli::Library::kNxCom, com_vers};

// A whole number of at most `max` (decimal, or 0x hexadecimal when hex).
bool number(const char* v, unsigned long max, unsigned long* out, bool hex = false) {
    unsigned long long n = 0;
    if (!nxcli::wholeNumber(v, 0, max, &n, hex)) return false;
    *out = static_cast<unsigned long>(n);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // "--version N" is the older spelling of --link-version N.
    const bool linkVersion = argc > 2 && std::strcmp(argv[1], "--version") == 0 && argv[2][0] >= '0' && argv[2][0] <= '9';
    if (int rc = 0; !linkVersion && nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    cnsim::Options o;
    u32 memBase = cnsim::kMemDefaultBase;
    std::string memDefcn;
    std::string iotab;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        const bool flag = k == "--conn-nak" || k == "--board-link" || k == "--lpt-link";
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        static const char* const kValued[] = {"--local-port", "--peer-port", "--peer-host", "--link-version",
                                              "--version", "--control", "--transcript", "--ready", "--data-timeout",
                                              "--pty-link", "--baud", "--mem-base", "--defcn", "--iotab", "--seed"};
        const bool valued = std::find(std::begin(kValued), std::end(kValued), k) != std::end(kValued);
        if (!flag && !valued) return nxcli::usageError(kProgram, "unknown option %s", k.c_str());
        if (!flag && v == nullptr) return nxcli::usageError(kProgram, "%s needs a value", k.c_str());
        unsigned long n = 0;
        const auto numeric = [&](unsigned long max, bool hex = false) {
            if (number(v, max, &n, hex)) return true;
            nxcli::usageError(kProgram, "%s needs a number of 0 to %lu, not %s", k.c_str(), max, v);
            return false;
        };
        if (k == "--local-port") {
            if (!numeric(65535)) return nxcli::kExitUsage;
            o.localPort = static_cast<u16>(n);
        } else if (k == "--peer-port") {
            if (!numeric(65535)) return nxcli::kExitUsage;
            o.peerPort = static_cast<u16>(n);
        } else if (k == "--peer-host") {
            o.peerHost = v;
        } else if (k == "--link-version" || k == "--version") {  // --version N: the older spelling
            if (!number(v, 3, &n) || n < 1)
                return nxcli::usageError(kProgram, "%s takes 1, 2 or 3, not %s", k.c_str(), v);
            o.version = static_cast<u8>(n);
        } else if (k == "--conn-nak") {
            o.connNak = true;
            continue;
        } else if (k == "--control") {
            o.controlPath = v;
        } else if (k == "--transcript") {
            o.transcriptPath = v;
        } else if (k == "--ready") {
            o.readyPath = v;
        } else if (k == "--data-timeout") {
            if (!numeric(3600000)) return nxcli::kExitUsage;
            o.dataTimeoutMs = static_cast<u32>(n);
        } else if (k == "--pty-link") {
            o.ptyLink = v;
        } else if (k == "--board-link") {
            o.boardLink = true;
            continue;
        } else if (k == "--lpt-link") {
            o.lptLink = true;
            continue;
        } else if (k == "--baud") {
            if (!numeric(4000000)) return nxcli::kExitUsage;
            o.baudRate = static_cast<u32>(n);
        } else if (k == "--mem-base") {
            if (!numeric(0xFFFFFFFFul, true)) return nxcli::kExitUsage;
            memBase = static_cast<u32>(n);
        } else if (k == "--defcn") {
            memDefcn = v;
        } else if (k == "--iotab") {
            iotab = v;
        } else if (k == "--seed") {
            if (!numeric(0xFFFFFFFFul)) return nxcli::kExitUsage;
            o.seed = static_cast<u32>(n);
        } else {
            return nxcli::usageError(kProgram, "unknown option %s", k.c_str());
        }
        ++i;
    }
    if (o.version < 1 || o.version > 3) o.version = 3;
    if (memDefcn.empty()) {
        cnsim::memSetImage(memBase, cnsim::kMemDefaultBytes);
    } else if (u32 e = cnsim::defcnSimLoad(memDefcn, memBase)) {
        return nxcli::failure(kProgram, "definition file " + memDefcn, e, GetNxComErrorMsg(e),
                              nxtool::definitionErrorPlace(e));
    }
    if (!iotab.empty()) {
        if (u32 e = cnsim::iotabLoad(iotab)) {
            return nxcli::failure(kProgram, "I/O table " + iotab, e, GetNxComErrorMsg(e));
        }
    }
    if (o.controlPath.empty()) o.controlPath = Win::rootDir() + "/cnsim.ctl";
    if (!o.transcriptPath.empty()) cnsim::krasSetTranscript(o.transcriptPath + ".kras");
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    if (Win::nsAttach() != 0) {
        return nxcli::failureText(kProgram, "cannot attach to its namespace %s", Win::nsName().c_str());
    }
    // The retained data come back before the link answers anybody.
    if (!memDefcn.empty()) std::printf("cnsim: checksummed data: %s\n", cnsim::chkSimStart().c_str());
    int rc = 0;
    {
        u32 e = 0;
        std::unique_ptr<cnsim::Cn> cn = cnsim::makeCn(o, &e);
        if (!cn) {
            nxcli::failure(kProgram, "link start", e, GetNxComErrorMsg(e));
            Win::nsDetach();
            return nxcli::kExitFailure;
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
        // What it serves, one line on stderr.
        const std::string where = "namespace " + Win::nsName() + ", root " + Win::rootDir() + ", control " +
                                  o.controlPath + ", link version " + std::to_string(o.version);
        if (o.lptLink)
            std::fprintf(stderr, "cnsim: listening on the parallel port, %s\n", where.c_str());
        else if (o.boardLink)
            std::fprintf(stderr, "cnsim: listening on the board mailbox, %s\n", where.c_str());
        else if (!o.ptyLink.empty())
            std::fprintf(stderr, "cnsim: listening on pty %s, %s\n", o.ptyLink.c_str(), where.c_str());
        else
            std::fprintf(stderr, "cnsim: listening on udp %u, peer %s:%u, %s\n", cn->boundPort(),
                         o.peerHost.c_str(), o.peerPort, where.c_str());
        std::fflush(stderr);
        if (!o.readyPath.empty() && !writeFileAtomic(o.readyPath, std::to_string(cn->boundPort()) + "\n"))
            rc = nxcli::failureText(kProgram, "cannot write the ready file %s", o.readyPath.c_str());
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
