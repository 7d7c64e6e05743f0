// nxsc: the service control tool, as sc.exe is on the control's PC, over the
// service records of this NX_ROOT.
//
//   nxsc create NAME IMAGE    install a demand-start kernel-driver service
//   nxsc start NAME           start it (its driver host runs DriverEntry)
//   nxsc stop NAME            stop it (the driver unloads, the host ends)
//   nxsc delete NAME          remove it (a running one goes when it stops)
//   nxsc query NAME           its type, state, host pid and image
//   nxsc list                 the installed services, one query each
//   nxsc cleanup              stop and delete every service (demos, tests)
//
// Each command prints "[SC] <call> SUCCESS" on stdout, or on stderr
// "[SC] <call> FAILED <error>:" and the error's text on the line after, and
// exits 0 on success, 1 on failure (2 for a bad command line). Stopping
// a service that does not run and deleting one that does not exist count as
// success for cleanup.
//
// Callers: the demo scripts, developers, tests. Never: kill anything but
// through the service layer.
#include "NxCli.h"
#include "Win32.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const nxcli::Program kProgram{
    "nxsc",
    "usage: nxsc create NAME IMAGE | start NAME | stop NAME | delete NAME | query NAME | list | cleanup\n",
    "The service control of the driver services of this NX_ROOT, as sc.exe is on\n"
    "the control's PC:\n"
    "  create NAME IMAGE   install a demand-start kernel-driver service\n"
    "  start NAME          start it (its driver host runs DriverEntry)\n"
    "  stop NAME           stop it (the driver unloads, the host ends)\n"
    "  delete NAME         remove it (a running one goes when it stops)\n"
    "  query NAME          its type, state, host process and image\n"
    "  list                every installed service, one query each\n"
    "  cleanup             stop and delete every service\n"
    "Prints \"[SC] CALL SUCCESS\", or \"[SC] CALL FAILED ERROR:\" and the error's\n"
    "text on stderr. Exit status: 0, 1 on a failure, 2 for a usage error.\n"};

int usage(const char* why) { return nxcli::usageMessage(kProgram, why); }

int failed(const char* call) {
    const u32 e = Win::lastError();
    Win::SystemErrorText t{"", "(no text for this error)"};
    Win::systemErrorText(e, &t);
    std::fflush(stdout);
    std::fprintf(stderr, "[SC] %s FAILED %u:\n\n%s\n", call, e, t.text);
    return 1;
}
int succeeded(const char* call) {
    std::printf("[SC] %s SUCCESS\n", call);
    return 0;
}

const char* stateText(u32 s) {
    switch (s) {
    case Win::kServiceStopped: return "STOPPED";
    case Win::kServiceStartPending: return "START_PENDING";
    case Win::kServiceStopPending: return "STOP_PENDING";
    case Win::kServiceRunning: return "RUNNING";
    default: return "UNKNOWN";
    }
}

int query(Win::ScHandle sc, const char* name) {
    Win::ScHandle s = Win::openService(sc, name, Win::kServiceAllAccess);
    if (s == nullptr) return failed("OpenService");
    Win::ServiceInfo info;
    const bool ok = Win::queryServiceInfo(s, &info);
    Win::closeServiceHandle(s);
    if (!ok) return failed("QueryServiceStatus");
    std::printf("SERVICE_NAME: %s\n", info.name.c_str());
    std::printf("        DISPLAY_NAME       : %s\n", info.displayName.c_str());
    std::printf("        TYPE               : %u %s\n", info.serviceType,
                info.serviceType == Win::kServiceKernelDriver ? "KERNEL_DRIVER" : "FILE_SYSTEM_DRIVER");
    std::printf("        STATE              : %u %s%s\n", info.state, stateText(info.state),
                info.markedForDelete ? " (MARKED FOR DELETE)" : "");
    std::printf("        START_TYPE         : %u\n", info.startType);
    std::printf("        PID                : %d\n", info.hostPid);
    std::printf("        BINARY_PATH_NAME   : %s\n", info.imagePath.c_str());
    return 0;
}

int stop(Win::ScHandle sc, const char* name, bool quietWhenNot) {
    Win::ScHandle s = Win::openService(sc, name, Win::kServiceAllAccess);
    if (s == nullptr) return quietWhenNot ? 0 : failed("OpenService");
    Win::ServiceStatus st{};
    const bool ok = Win::controlService(s, Win::kServiceControlStop, &st);
    const u32 error = Win::lastError();
    Win::closeServiceHandle(s);
    Win::setLastError(error);
    if (!ok && quietWhenNot && error == Win::kErrorServiceNotActive) return 0;
    return ok ? succeeded("ControlService") : failed("ControlService");
}

int remove(Win::ScHandle sc, const char* name) {
    Win::ScHandle s = Win::openService(sc, name, Win::kServiceAllAccess);
    if (s == nullptr) return failed("OpenService");
    const bool ok = Win::deleteService(s);
    const u32 error = Win::lastError();
    Win::closeServiceHandle(s);
    Win::setLastError(error);
    return ok ? succeeded("DeleteService") : failed("DeleteService");
}

int run(Win::ScHandle sc, const std::vector<std::string>& a) {
    const std::string& cmd = a[0];
    if (cmd == "create" && a.size() == 3) {
        Win::ScHandle s = Win::createService(sc, a[1].c_str(), a[1].c_str(), Win::kServiceAllAccess,
                                             Win::kServiceKernelDriver, Win::kServiceDemandStart,
                                             Win::kServiceErrorNormal, a[2].c_str(), nullptr, nullptr, nullptr,
                                             nullptr, nullptr);
        if (s == nullptr) return failed("CreateService");
        Win::closeServiceHandle(s);
        return succeeded("CreateService");
    }
    if (cmd == "start" && a.size() == 2) {
        Win::ScHandle s = Win::openService(sc, a[1].c_str(), Win::kServiceAllAccess);
        if (s == nullptr) return failed("OpenService");
        const bool ok = Win::startService(s, 0, nullptr);
        const u32 error = Win::lastError();
        Win::closeServiceHandle(s);
        Win::setLastError(error);
        return ok ? succeeded("StartService") : failed("StartService");
    }
    if (cmd == "stop" && a.size() == 2) return stop(sc, a[1].c_str(), false);
    if (cmd == "delete" && a.size() == 2) return remove(sc, a[1].c_str());
    if (cmd == "query" && a.size() == 2) return query(sc, a[1].c_str());
    if (cmd == "list" && a.size() == 1) {
        int rc = 0;
        for (const std::string& n : Win::serviceNames()) rc |= query(sc, n.c_str());
        return rc;
    }
    if (cmd == "cleanup" && a.size() == 1) {
        int rc = 0;
        for (const std::string& n : Win::serviceNames()) {
            rc |= stop(sc, n.c_str(), true);
            rc |= remove(sc, n.c_str());
        }
        return rc;
    }
    return usage(("unknown command or wrong arguments: " + cmd).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    if (argc < 2) return usage("a command is needed");
    std::vector<std::string> a(argv + 1, argv + argc);
    Win::ScHandle sc = Win::openSCManager(nullptr, nullptr, Win::kScManagerAllAccess);
    if (sc == nullptr) return failed("OpenSCManager");
    const int rc = run(sc, a);
    Win::closeServiceHandle(sc);
    std::fflush(stdout);
    return rc;
}
