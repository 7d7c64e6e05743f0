// Driver service control: finds a driver file in the working directory and
// installs, starts, stops and removes it as a demand-start kernel-driver
// service, printing the console messages the control's operators know.
//
// Callers: the board link through the NxCom driver (DPInit, when "\\.\NxCom"
// is missing) and the panel keys (when "\\.\NxKbd" is missing). Rare: once
// per missing device. Any thread; the service-control layer serialises what
// touches a service record.
//
// Results are 8-bit booleans. Every service handle opened here is closed on
// every path; ManageDriver opens and closes the manager itself.
// Never: print anything but the messages below; report a failed start as
// success (except a service that already runs, which is what was wanted).
#include "NxCom3x.h"

#include "Files.h"
#include "Win32.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The console messages, exactly as the operators see them.
void say(const char* text) { Win::consoleWrite(text); }
void sayError(const char* format, u32 error) { Win::consolePrintf(format, static_cast<int>(error)); }

Win::ScHandle manager(void* h) { return static_cast<Win::ScHandle>(h); }

}  // namespace

extern "C" uint8_t SetupDriverName(const char* DriverName, char* driverLocation) {
    if (DriverName == nullptr || driverLocation == nullptr) return 0;
    char dir[DRIVER_NAME_MAX_PATH];
    const u32 n = Win::getCurrentDirectory(sizeof dir, dir);
    if (n == 0 || n >= sizeof dir) {
        // A directory that does not fit the path buffer cannot name the file.
        sayError("GetCurrentDirectory failed!  Error = %d \n", n == 0 ? Win::lastError() : 206u);
        return 0;
    }
    const std::string path = std::string(dir) + "\\" + DriverName + ".sys";
    if (path.size() >= DRIVER_NAME_MAX_PATH) return 0;
    std::memcpy(driverLocation, path.c_str(), path.size() + 1);
    const Win::FileHandle f = Win::createFile(Win::hostPath(path), Win::kGenericRead, Win::kOpenExisting, 0);
    if (f == Win::kInvalidFile) return 0;
    Win::closeFile(f);
    return 1;
}

extern "C" uint8_t InstallDriver(void* SchSCManager, const char* DriverName, const char* ServiceExe) {
    Win::ScHandle service = Win::createService(
        manager(SchSCManager), DriverName, DriverName, Win::kServiceAllAccess, Win::kServiceKernelDriver,
        Win::kServiceDemandStart, Win::kServiceErrorNormal, ServiceExe, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) {
        const u32 error = Win::lastError();
        if (error == Win::kErrorServiceExists) return 1;
        sayError("CreateService failed!  Error = %d \n", error);
        return 0;
    }
    Win::closeServiceHandle(service);
    return 1;
}

extern "C" uint8_t StartDriver(void* SchSCManager, const char* DriverName) {
    Win::ScHandle service = Win::openService(manager(SchSCManager), DriverName, Win::kServiceAllAccess);
    if (service == nullptr) {
        sayError("OpenService failed!  Error = %d \n", Win::lastError());
        return 0;
    }
    uint8_t ok = 1;
    if (!Win::startService(service, 0, nullptr)) {
        const u32 error = Win::lastError();
        if (error != Win::kErrorServiceAlreadyRunning) {
            sayError("StartService failure! Error = %d \n", error);
            ok = 0;
        }
    }
    Win::closeServiceHandle(service);
    return ok;
}

extern "C" uint8_t StopDriver(void* SchSCManager, const char* DriverName) {
    Win::ScHandle service = Win::openService(manager(SchSCManager), DriverName, Win::kServiceAllAccess);
    if (service == nullptr) {
        sayError("OpenService failed!  Error = %d \n", Win::lastError());
        return 0;
    }
    uint8_t ok = 1;
    Win::ServiceStatus status{};
    if (!Win::controlService(service, Win::kServiceControlStop, &status)) {
        sayError("ControlService failed!  Error = %d \n", Win::lastError());
        ok = 0;
    }
    Win::closeServiceHandle(service);
    return ok;
}

extern "C" uint8_t RemoveDriver(void* SchSCManager, const char* DriverName) {
    Win::ScHandle service = Win::openService(manager(SchSCManager), DriverName, Win::kServiceAllAccess);
    if (service == nullptr) {
        sayError("OpenService failed!  Error = %d \n", Win::lastError());
        return 0;
    }
    uint8_t ok = 1;
    if (!Win::deleteService(service)) {
        sayError("DeleteService failed!  Error = %d \n", Win::lastError());
        ok = 0;
    }
    Win::closeServiceHandle(service);
    return ok;
}

extern "C" uint8_t ManageDriver(const char* DriverName, const char* ServiceName, uint16_t Function) {
    if (DriverName == nullptr || ServiceName == nullptr) {
        say("Invalid Driver or Service provided to ManageDriver() \n");
        return 0;
    }
    Win::ScHandle sc = Win::openSCManager(nullptr, nullptr, Win::kScManagerAllAccess);
    if (sc == nullptr) {
        sayError("Open SC Manager failed! Error = %d \n", Win::lastError());
        return 0;
    }
    uint8_t result = 0;
    switch (Function) {
    case DRIVER_FUNC_INSTALL:
        result = InstallDriver(sc, DriverName, ServiceName) ? StartDriver(sc, DriverName) : 0;
        break;
    case DRIVER_FUNC_REMOVE:
        StopDriver(sc, DriverName);
        RemoveDriver(sc, DriverName);
        result = 1;
        break;
    default:
        say("Unknown ManageDriver() function. \n");
        break;
    }
    Win::closeServiceHandle(sc);
    return result;
}
