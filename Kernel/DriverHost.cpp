// nxdrvhost: the process a started kernel-driver service runs in. It loads
// the driver image, calls DriverEntry, reports the status on the status fd
// (DeviceWire.h's handshake), serves the driver's symbolic links as device
// sockets of the namespace, and on SIGTERM (or SIGINT, or the end of the
// --parent process) stops accepting, sets the driver's unload in motion and
// exits 0.
//
//     nxdrvhost --service NAME --image FILE --status-fd FD [--parent PID]
//
// Exit codes: 0 after a stop; 1 when DriverEntry failed (its status was
// reported) or a device socket could not be bound (reported as
// STATUS_OBJECT_NAME_COLLISION, the driver unloaded first); 2 for a bad
// command line or an image that cannot be loaded (status line
// STATUS_UNSUCCESSFUL when a status fd was given).
//
// Callers: the service-control emulation (StartService), tests, benches.
// Never: write more than one status line; exit with a connection thread
// running; keep serving after the driver's unload.
#include "DeviceWire.h"
#include "DriverHost.h"
#include "NxCli.h"
#include "Win32.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int gStatusFd = -1;

void reportStatus(NTSTATUS status) {
    if (gStatusFd < 0) return;
    char line[24];
    const int n = std::snprintf(line, sizeof line, "%u\n", static_cast<unsigned>(static_cast<u32>(status)));
    for (int off = 0; off < n;) {
        const ssize_t w = ::write(gStatusFd, line + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<int>(w);
    }
    ::close(gStatusFd);
    gStatusFd = -1;
}

const nxcli::Program kProgram{
    "nxdrvhost", "usage: nxdrvhost --service NAME --image FILE --status-fd FD [--parent PID]\n",
    "The process a started kernel-driver service runs in: it loads the driver\n"
    "image (\"NxCom.sys\", \"NxKbd.sys\"), calls its DriverEntry, reports the status\n"
    "on the status fd and serves the driver's devices as local sockets of the\n"
    "namespace until SIGTERM, SIGINT or the end of the --parent process. The\n"
    "service control starts it (nxsc start, or the library's installation of a\n"
    "driver); it is not run by hand.\n"
    "Exit status: 0 after a stop, 1 when DriverEntry failed or a device could not\n"
    "be served, 2 for a usage error or an image that cannot be loaded.\n",
    nxcli::Library::kNxCom, nullptr};

int usage(const char* why) {
    nxcli::usageError(kProgram, "%s", why);
    reportStatus(STATUS_UNSUCCESSFUL);
    return nxcli::kExitUsage;
}

struct Watch {
    int signalFd = -1;
    long parent = 0;
    std::atomic<bool>* stop = nullptr;
};

// Polled by the server between accepts: a stop signal or a parent gone.
bool keepGoing(void* ctx) {
    auto* w = static_cast<Watch*>(ctx);
    signalfd_siginfo si{};
    while (::read(w->signalFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) w->stop->store(true);
    if (w->parent > 0 && ::kill(static_cast<pid_t>(w->parent), 0) != 0 && errno == ESRCH) w->stop->store(true);
    return !w->stop->load();
}

}  // namespace

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    std::string service, image;
    long parent = 0;
    bool haveFd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--service" && more) service = argv[++i];
        else if (a == "--image" && more) image = argv[++i];
        else if (a == "--status-fd" && more) {
            char* end = nullptr;
            const long fd = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != 0 || fd < 0 || fd > 65535) return usage("bad --status-fd");
            gStatusFd = static_cast<int>(fd);
            haveFd = true;
        } else if (a == "--parent" && more) {
            parent = std::strtol(argv[++i], nullptr, 10);
        } else {
            return usage(("unknown argument " + a).c_str());
        }
    }
    if (service.empty() || image.empty() || !haveFd) return usage("--service, --image and --status-fd are needed");

    // Stop signals are taken through a signalfd; every thread inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int sfd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);

    Win::nsAttach();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::string error;
    std::unique_ptr<Kern::LoadedDriver> driver = Kern::LoadedDriver::loadImage(image, service, &status, &error);
    if (!driver) {
        std::fprintf(stderr, "nxdrvhost: %s: %s\n", image.c_str(), error.c_str());
        reportStatus(STATUS_UNSUCCESSFUL);
        Win::nsDetach();
        return 2;
    }
    if (!NT_SUCCESS(status)) {
        reportStatus(status);
        driver.reset();
        Win::nsDetach();
        return 1;
    }

    int code = 0;
    {
        DrvHost::Server server;
        if (!server.bind(Win::nsName(), Kern::symbolicLinks(), &error)) {
            std::fprintf(stderr, "nxdrvhost: %s\n", error.c_str());
            driver->unload();
            reportStatus(STATUS_OBJECT_NAME_COLLISION);
            code = 1;
        } else {
            reportStatus(STATUS_SUCCESS);
            std::atomic<bool> stop{false};
            Watch w{sfd, parent, &stop};
            server.run(stop, keepGoing, &w, 100);
            server.shutdown(*driver);
        }
    }
    driver.reset();
    if (sfd >= 0) ::close(sfd);
    Win::nsDetach();
    return code;
}
