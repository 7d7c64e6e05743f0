// The service control manager and the driver installation over it, with the
// stub driver host (nxstubhost, through NX_DRVHOST) so every way a host can
// behave is reachable: the life cycle and its Win32 error numbers, names that
// differ in case, starts that fail (DriverEntry status, a host that says
// nothing or hangs), a host that dies or ignores the stop, several processes
// starting one service at once, removal of a running service, a host that
// keeps none of its starter's files; the console
// texts of ManageDriver; and the board link installing its missing device.
#include "DriversSvcFixture.h"

#include "DataLink.h"
#include "Files.h"
#include "NxCom3x.h"
#include "NxErrors.h"
#include "UdpHarness.h"

#include <filesystem>
#include <poll.h>
#include <unistd.h>

// Drives the service calls against a private root directory that holds a dummy driver image, with
// the stub host told how to behave through environment variables that must be set before the
// start. The tests reach the manager in four ways: straight through the Win calls, from separate
// nxsc processes, through ManageDriver, and through DriverDPXP, which calls on the manager during
// DevInit. Results are cross-checked from outside: the last error right after a refused call, the
// state in the service record, and whether the host's process id is still alive. The fixture's
// teardown stops whatever a test left running, so some tests end with a live service on purpose.
extern Driver DriverDPXP;

namespace {

class ServiceControl : public ::testing::Test {
protected:
    // The order matters: the environment comes first because the root, the image path and the
    // attach build on it, and the manager handle comes last because create and open need it.
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("svc");
        ASSERT_EQ(0u, Win::nsAttach());
        ::setenv("NX_DRVHOST", (nxtest::binDir() + "/nxstubhost").c_str(), 1);
        // SetupDriverName builds its path from the working directory, so the process moves into
        // the root where the image lies. The old directory is kept because this setting belongs to
        // the whole test process.
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(env_->root());
        image_ = env_->root() + "/NxCom.sys";
        // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
        // closed before a start looks for it.
        std::ofstream(image_) << "image";
        sc_ = Win::openSCManager(nullptr, nullptr, Win::kScManagerAllAccess);
        ASSERT_NE(nullptr, sc_);
    }
    void TearDown() override {
        // DriverDPXP is a global that outlives the fixture. Closing it here covers a test that
        // stopped at a failed assertion between DevInit and DevClose; tests that never opened the
        // link come through here too.
        DriverDPXP.DevClose(&DriverDPXP);
        // googletest runs TearDown even after a failed assertion in SetUp, so the handle may still
        // be null.
        if (sc_) Win::closeServiceHandle(sc_);
        // Has to come before the detach and before env_ is released, since it needs both the
        // service calls and the root path.
        EXPECT_TRUE(svct::stopAllServices(env_->root())) << "a host was left running";
        ::unsetenv("NX_DRVHOST");
        ::unsetenv("NX_STUBHOST_MODE");
        ::unsetenv("NX_STUBHOST_STATUS");
        // Steps out of the root before env_, which the root belongs to, is released.
        std::filesystem::current_path(old_);
        Win::nsDetach();
        env_.reset();
    }
    // Registers a demand-start service, so no host runs until startService is called. The one name
    // serves as service name and display name. A refusal gives null, with the reason in lastError.
    Win::ScHandle create(const char* name = "NxCom") {
        return Win::createService(sc_, name, name, Win::kServiceAllAccess, Win::kServiceKernelDriver,
                                  Win::kServiceDemandStart, Win::kServiceErrorNormal, image_.c_str(), nullptr,
                                  nullptr, nullptr, nullptr, nullptr);
    }
    Win::ScHandle open(const char* name = "NxCom") { return Win::openService(sc_, name, Win::kServiceAllAccess); }
    // Gives 0 when the query fails. Win32 service states begin at 1, so a failed query can't pass
    // for a stopped service.
    u32 state(Win::ScHandle s) {
        Win::ServiceStatus st{};
        return Win::queryServiceStatus(s, &st) ? st.dwCurrentState : 0;
    }
    // Gives -1 when the query fails; check the value before handing it to kill.
    int hostPid(Win::ScHandle s) {
        Win::ServiceInfo info;
        return Win::queryServiceInfo(s, &info) ? info.hostPid : -1;
    }

    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    std::filesystem::path old_;
    std::string image_;
    Win::ScHandle sc_ = nullptr;
};

// One service is walked through its states in order, and each refused call is placed where just
// one reason for refusal applies, so the error number identifies that reason.
TEST_F(ServiceControl, LifeCycleAndItsErrorNumbers) {
    Win::ScHandle s = create();
    ASSERT_NE(nullptr, s) << Win::lastError();
    EXPECT_EQ(nullptr, create());
    EXPECT_EQ(Win::kErrorServiceExists, Win::lastError());
    EXPECT_EQ(nullptr, open("NxNothing"));
    EXPECT_EQ(Win::kErrorServiceDoesNotExist, Win::lastError());
    EXPECT_EQ(Win::kServiceStopped, state(s));

    ASSERT_TRUE(Win::startService(s, 0, nullptr)) << Win::lastError();
    EXPECT_EQ(Win::kServiceRunning, state(s));
    // Taken while the service runs, because the number is needed after the stop to show that this
    // very process has ended.
    const int pid = hostPid(s);
    EXPECT_TRUE(svct::pidAlive(pid));
    EXPECT_FALSE(Win::startService(s, 0, nullptr));
    EXPECT_EQ(Win::kErrorServiceAlreadyRunning, Win::lastError());
    Win::ServiceStatus st{};
    // 2 is not the stop code. The refusal must leave the service untouched, which the successful
    // stop below relies on.
    EXPECT_FALSE(Win::controlService(s, 2, &st));
    EXPECT_EQ(Win::kErrorInvalidServiceControl, Win::lastError());

    ASSERT_TRUE(Win::controlService(s, Win::kServiceControlStop, &st)) << Win::lastError();
    EXPECT_EQ(Win::kServiceStopped, st.dwCurrentState);
    EXPECT_FALSE(svct::pidAlive(pid)) << "the host ended with the stop";
    EXPECT_FALSE(Win::controlService(s, Win::kServiceControlStop, &st));
    EXPECT_EQ(Win::kErrorServiceNotActive, Win::lastError());

    ASSERT_TRUE(Win::deleteService(s));
    // A stopped service disappears at once, although s is still open on it.
    EXPECT_EQ(nullptr, open());
    EXPECT_EQ(Win::kErrorServiceDoesNotExist, Win::lastError());
    EXPECT_FALSE(Win::startService(s, 0, nullptr)) << "the handle outlives the service";
    EXPECT_EQ(Win::kErrorServiceDoesNotExist, Win::lastError());
    EXPECT_TRUE(Win::closeServiceHandle(s));
    // The second close of the same value must be recognised as stale.
    EXPECT_FALSE(Win::closeServiceHandle(s));
    EXPECT_EQ(Win::kErrorInvalidHandle, Win::lastError());
}

TEST_F(ServiceControl, BadArgumentsAreRefused) {
    // One refused createService call with the error it must leave; the other arguments are valid
    // and the same for each row.
    struct Case {
        const char* name;
        u32 type;
        const char* image;
        u32 error;
    };
    const Case cases[] = {
        {"", Win::kServiceKernelDriver, "x.sys", Win::kErrorInvalidName},
        {"Nx/Com", Win::kServiceKernelDriver, "x.sys", Win::kErrorInvalidName},
        {".hidden", Win::kServiceKernelDriver, "x.sys", Win::kErrorInvalidName},
        {"NxCom", 0x10, "x.sys", Win::kErrorInvalidParameter},   // a user-mode service
        {"NxCom", Win::kServiceKernelDriver, "", Win::kErrorInvalidParameter},
        {"NxCom", Win::kServiceKernelDriver, "x\n.sys", Win::kErrorInvalidParameter},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nullptr, Win::createService(sc_, c.name, c.name, Win::kServiceAllAccess, c.type,
                                              Win::kServiceDemandStart, Win::kServiceErrorNormal, c.image, nullptr,
                                              nullptr, nullptr, nullptr, nullptr))
            << c.name;
        EXPECT_EQ(c.error, Win::lastError()) << c.name << " " << c.image;
    }
    EXPECT_EQ(nullptr, Win::openSCManager("OTHERPC", nullptr, Win::kScManagerAllAccess));
    EXPECT_EQ(nullptr, Win::openSCManager(nullptr, "Elsewhere", Win::kScManagerAllAccess));
    EXPECT_EQ(Win::kErrorDatabaseDoesNotExist, Win::lastError());
    // None of the refused calls may leave a half-made record behind.
    EXPECT_TRUE(Win::serviceNames().empty());
}

// Case is ignored in the lookup but kept in the record: the service made as NxCom is found as
// nxcom and still reports NxCom.
TEST_F(ServiceControl, NamesIgnoreCase) {
    Win::ScHandle s = create("NxCom");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(nullptr, create("NXCOM"));
    EXPECT_EQ(Win::kErrorServiceExists, Win::lastError());
    Win::ScHandle t = open("nxcom");
    ASSERT_NE(nullptr, t);
    Win::ServiceInfo info;
    ASSERT_TRUE(Win::queryServiceInfo(t, &info));
    EXPECT_EQ("NxCom", info.name);
    EXPECT_EQ(image_, info.imagePath);
    Win::closeServiceHandle(t);
    Win::closeServiceHandle(s);
}

// Every way a start can fail leaves the service stopped and no host behind.
TEST_F(ServiceControl, FailedStartsLeaveNoHost) {
    // The status is decimal text because it travels to the stub in an environment variable. The
    // error is the Win32 number the caller of startService must see.
    struct Case {
        const char* mode;
        const char* status;
        bool removeImage;
        u32 error;
    };
    // The signed row is the first status again: -1073741823 + 4294967296 = 3221225473, or
    // 0xC0000001, so both must end as error 31. 3221225506 is 0xC0000022 and becomes 5.
    const Case cases[] = {
        {"serve", "3221225473", false, 31},   // DriverEntry: STATUS_UNSUCCESSFUL
        {"serve", "3221225506", false, 5},    // STATUS_ACCESS_DENIED
        {"serve", "-1073741823", false, 31},  // the same status written signed
        {"silent", "0", false, Win::kErrorProcessAborted},
        {"serve", "0", true, Win::kErrorFileNotFound},
    };
    for (const Case& c : cases) {
        ::setenv("NX_STUBHOST_MODE", c.mode, 1);
        ::setenv("NX_STUBHOST_STATUS", c.status, 1);
        // The image is not written again, so this row must stay last; a row after it would fail
        // with file not found whatever its mode.
        if (c.removeImage) std::remove(image_.c_str());
        Win::ScHandle s = create();
        ASSERT_NE(nullptr, s);
        EXPECT_FALSE(Win::startService(s, 0, nullptr)) << c.mode << " " << c.status;
        EXPECT_EQ(c.error, Win::lastError()) << c.mode << " " << c.status;
        EXPECT_EQ(Win::kServiceStopped, state(s));
        // The start failed, so the process id comes from the file named after the stub instead of
        // from the service record.
        const int stub = svct::pidIn(env_->root() + "/NxCom.stubpid");
        EXPECT_FALSE(svct::pidAlive(stub)) << "the host is gone";
        // Without this, a row whose stub never ran would be judged by the process id of the row
        // before.
        std::remove((env_->root() + "/NxCom.stubpid").c_str());
        // Frees the name; otherwise the next row's create would fail because the service exists.
        EXPECT_TRUE(Win::deleteService(s));
        Win::closeServiceHandle(s);
    }
}

// Differs from the "silent" row above, which ends in process aborted: here the start has to run
// into its time limit, and the host must be dead when the call returns.
TEST_F(ServiceControl, AHostThatNeverReportsIsKilled) {
    ::setenv("NX_STUBHOST_MODE", "hang", 1);
    Win::ScHandle s = create();
    ASSERT_NE(nullptr, s);
    EXPECT_FALSE(Win::startService(s, 0, nullptr));
    EXPECT_EQ(Win::kErrorServiceRequestTimeout, Win::lastError());
    EXPECT_FALSE(svct::pidAlive(svct::pidIn(env_->root() + "/NxCom.stubpid")));
    Win::closeServiceHandle(s);
}

// The stop returns false with a timeout, yet the service is stopped afterwards because the host
// was killed. A false result here therefore does not mean that the service still runs.
TEST_F(ServiceControl, AHostThatIgnoresTheStopIsKilled) {
    ::setenv("NX_STUBHOST_MODE", "stubborn", 1);
    Win::ScHandle s = create();
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(Win::startService(s, 0, nullptr)) << Win::lastError();
    const int pid = hostPid(s);
    Win::ServiceStatus st{};
    EXPECT_FALSE(Win::controlService(s, Win::kServiceControlStop, &st));
    EXPECT_EQ(Win::kErrorServiceRequestTimeout, Win::lastError());
    EXPECT_FALSE(svct::pidAlive(pid));
    EXPECT_EQ(Win::kServiceStopped, state(s));
    Win::closeServiceHandle(s);
}

// The manager is not told of the death. The next query has to notice it, and a new start must work
// with no clean-up in between.
TEST_F(ServiceControl, AHostThatDiedIsStoppedAndStartsAgain) {
    Win::ScHandle s = create();
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(Win::startService(s, 0, nullptr));
    const int pid = hostPid(s);
    // Guards the kill below: a process id of -1 would signal every process this user may signal,
    // and 0 the whole process group.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    // The signal takes effect a little later, so this polls for up to 500 × 10 ms = 5 seconds
    // before the state is judged.
    for (int i = 0; i < 500 && svct::pidAlive(pid); ++i) Win::sleepMs(10);
    EXPECT_EQ(Win::kServiceStopped, state(s));
    Win::ServiceStatus st{};
    EXPECT_FALSE(Win::controlService(s, Win::kServiceControlStop, &st));
    EXPECT_EQ(Win::kErrorServiceNotActive, Win::lastError());
    ASSERT_TRUE(Win::startService(s, 0, nullptr)) << Win::lastError();
    EXPECT_NE(pid, hostPid(s));
    Win::closeServiceHandle(s);
}

// The host runs on after the program that started the service: it keeps
// none of that program's files, so a caller waiting for the end of a pipe
// the program held (a shell's $(...)) is not held up by the service.
TEST_F(ServiceControl, TheHostKeepsNoneOfTheStartersFiles) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));   // inheritable, like a caller's pipe
    Win::ScHandle s = create();
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(Win::startService(s, 0, nullptr)) << Win::lastError();
    ::close(fds[1]);
    // With the test's own write end closed, just an inherited copy could keep the pipe open, and
    // poll would then return 0 after 3 seconds. A hang-up counts as one ready descriptor even
    // though POLLIN alone was asked for.
    pollfd pf{fds[0], POLLIN, 0};
    EXPECT_EQ(1, ::poll(&pf, 1, 3000)) << "the host holds the pipe";
    char c;
    // Zero bytes means end of file, which shows that poll woke for the closed pipe and not for
    // data.
    EXPECT_EQ(0, ::read(fds[0], &c, 1));
    ::close(fds[0]);
    // Rules out the false pass in which the pipe closed because the host had exited.
    EXPECT_EQ(Win::kServiceRunning, state(s));
    Win::closeServiceHandle(s);
}

// Deleting a running service just marks it. Until the stop, its name stays taken, and both a new
// create and a second delete are refused with the marked-for-delete error.
TEST_F(ServiceControl, ARunningServiceIsRemovedWhenItStops) {
    Win::ScHandle s = create();
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(Win::startService(s, 0, nullptr));
    ASSERT_TRUE(Win::deleteService(s));
    EXPECT_EQ(Win::kServiceRunning, state(s)) << "marked, still running";
    EXPECT_EQ(nullptr, create());
    EXPECT_EQ(Win::kErrorServiceMarkedForDelete, Win::lastError());
    EXPECT_FALSE(Win::deleteService(s));
    EXPECT_EQ(Win::kErrorServiceMarkedForDelete, Win::lastError());
    Win::ServiceStatus st{};
    ASSERT_TRUE(Win::controlService(s, Win::kServiceControlStop, &st));
    // The stop completes the removal, even though s is still open.
    EXPECT_EQ(nullptr, open());
    EXPECT_EQ(Win::kErrorServiceDoesNotExist, Win::lastError());
    Win::closeServiceHandle(s);
}

// Several processes start one service at the same moment: exactly one host
// runs, the others are told it already runs, and the record stays readable.
TEST_F(ServiceControl, ProcessesStartingAtOnceGetOneHost) {
    Win::ScHandle s = create();
    ASSERT_NE(nullptr, s);
    std::vector<std::unique_ptr<nxtest::Proc>> procs;
    for (int i = 0; i < 4; ++i)
        procs.push_back(std::make_unique<nxtest::Proc>("nxsc", std::vector<std::string>{"start", "NxCom"},
                                                     env_->root() + "/start" + std::to_string(i) + ".out"));
    int started = 0, running = 0;
    // All four processes are launched before the first wait, so waiting for them in turn doesn't
    // put their starts in sequence.
    for (auto& p : procs) {
        const int code = p->wait(30000);
        const std::string out = p->output();
        // A start counts as won when the exit code and the text agree. 1056 is the Win32 number
        // for a service that already runs; other output is recorded as a failure with its full
        // text.
        if (code == 0 && out.find("[SC] StartService SUCCESS") != std::string::npos) ++started;
        else if (out.find("[SC] StartService FAILED 1056:") != std::string::npos) ++running;
        else ADD_FAILURE() << out;
    }
    EXPECT_EQ(1, started);
    EXPECT_EQ(3, running);
    // Asks from a fresh process, which has to read the shared record, and its process id must
    // match the one this process sees.
    nxtest::Proc q("nxsc", {"query", "NxCom"}, env_->root() + "/query.out");
    ASSERT_EQ(0, q.wait(10000));
    EXPECT_NE(std::string::npos, q.output().find("STATE              : 4 RUNNING")) << q.output();
    EXPECT_NE(std::string::npos, q.output().find("PID                : " + std::to_string(hostPid(s))));
    Win::closeServiceHandle(s);
}

// ---- driver installation -----------------------------------------------------------

TEST_F(ServiceControl, SetupDriverNameLooksInTheWorkingDirectory) {
    char path[DRIVER_NAME_MAX_PATH] = {};
    EXPECT_TRUE(SetupDriverName("NxCom", path));
    EXPECT_EQ(std::filesystem::current_path().string() + "\\NxCom.sys", path);
    EXPECT_EQ(image_, Win::hostPath(path));
    EXPECT_FALSE(SetupDriverName("NxKbd", path));
    EXPECT_EQ(std::filesystem::current_path().string() + "\\NxKbd.sys", path);
    EXPECT_FALSE(SetupDriverName(nullptr, path));
}

TEST_F(ServiceControl, ManageDriverTexts) {
    // The text is compared whole, including the space before each line end, so a change of wording
    // in ManageDriver fails here.
    struct Case {
        const char* name;
        const char* path;
        u16 function;
        u8 result;
        const char* text;
    };
    const Case cases[] = {
        {nullptr, "x", 1, 0, "Invalid Driver or Service provided to ManageDriver() \n"},
        {"NxCom", nullptr, 2, 0, "Invalid Driver or Service provided to ManageDriver() \n"},
        {"NxCom", "x", 3, 0, "Unknown ManageDriver() function. \n"},
        // Removing a service that does not exist is still a success.
        {"NxCom", "x", 2, 1, "OpenService failed!  Error = 1060 \nOpenService failed!  Error = 1060 \n"},
    };
    for (const Case& c : cases) {
        // googletest allows one stderr capture at a time, so each must be collected before the
        // next begins.
        testing::internal::CaptureStderr();
        const u8 r = ManageDriver(c.name, c.path, c.function);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.result, r) << c.text;
        EXPECT_EQ(c.text, out);
    }
}

// The second install meets a service that already exists and already runs; neither may print a
// message or turn the result into a failure.
TEST_F(ServiceControl, ManageDriverInstallsStartsAndCountsARunningServiceAsStarted) {
    char path[DRIVER_NAME_MAX_PATH] = {};
    ASSERT_TRUE(SetupDriverName("NxCom", path));
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, ManageDriver("NxCom", path, DRIVER_FUNC_INSTALL));
    EXPECT_EQ(1, ManageDriver("NxCom", path, DRIVER_FUNC_INSTALL)) << "installed and running: success";
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    Win::ScHandle s = open();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(Win::kServiceRunning, state(s));
    Win::ServiceInfo info;
    ASSERT_TRUE(Win::queryServiceInfo(s, &info));
    EXPECT_EQ(Win::kServiceKernelDriver, info.serviceType);
    EXPECT_EQ(Win::kServiceDemandStart, info.startType);
    // ManageDriver was given the path with the backslash, while the record holds the host form.
    EXPECT_EQ(image_, info.imagePath);
    Win::closeServiceHandle(s);
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, ManageDriver("NxCom", path, DRIVER_FUNC_REMOVE));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // An empty list shows that the running service was stopped as well as deleted, since a delete
    // alone would have left it marked.
    EXPECT_TRUE(Win::serviceNames().empty());
}

// The failed install leaves the service registered but stopped. The removal therefore finds
// nothing to stop and prints 1062, which does not keep it from deleting the service and returning
// 1.
TEST_F(ServiceControl, AFailedStartIsReportedAndUndone) {
    ::setenv("NX_STUBHOST_STATUS", "3221225473", 1);
    char path[DRIVER_NAME_MAX_PATH] = {};
    ASSERT_TRUE(SetupDriverName("NxCom", path));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, ManageDriver("NxCom", path, DRIVER_FUNC_INSTALL));
    EXPECT_EQ("StartService failure! Error = 31 \n", testing::internal::GetCapturedStderr());
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, ManageDriver("NxCom", path, DRIVER_FUNC_REMOVE));
    EXPECT_EQ("ControlService failed!  Error = 1062 \n", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(Win::serviceNames().empty());
}

// ---- the board link installing its device ---------------------------------------------

TEST_F(ServiceControl, TheBoardLinkInstallsAndStartsAMissingDevice) {
    // The counter is compared before and after, to show that DevInit really went through the
    // service manager.
    const u32 calls = Win::serviceControlCalls();
    ASSERT_EQ(0u, DriverDPXP.DevInit(&DriverDPXP));
    EXPECT_GT(Win::serviceControlCalls(), calls);
    EXPECT_EQ(1u, DriverDPXP.DevInfo);
    // The stub's loopback driver hands back what was written.
    TS_FRAME f{};
    // The value is 3 × 1024 + 12 = 3084, or 0x0C0C. Its low ten bits hold 12, the length that the
    // write and the read report below; both bytes are equal, so byte order can't affect this test.
    framePutU16(f.Bytes + 2, static_cast<u16>((3u << 10) | 12u));
    // Bytes 4 to 11 get their own index as value, so a shifted or shortened copy would show in the
    // comparison.
    for (int i = 4; i < 12; ++i) f.Bytes[i] = static_cast<u8>(i);
    u32 n = 0;
    ASSERT_EQ(0u, DriverDPXP.DevWrite(&DriverDPXP, &f, &n));
    EXPECT_EQ(12u, n);
    i32 check = 0;
    ASSERT_EQ(1u, DriverDPXP.DevCtrl(&DriverDPXP, &check));
    // A separate zeroed frame, so that a match can come only from what DevRead delivered.
    TS_FRAME back{};
    ASSERT_EQ(0u, DriverDPXP.DevRead(&DriverDPXP, &back, &n));
    EXPECT_EQ(12u, n);
    EXPECT_EQ(0, std::memcmp(back.Bytes, f.Bytes, 12));
    EXPECT_EQ(0u, DriverDPXP.DevClose(&DriverDPXP));
    // The service stays installed (demand start) for later runs.
    Win::ScHandle s = open();
    ASSERT_NE(nullptr, s);
    // Closing the link does not stop the service; the fixture's teardown does that.
    EXPECT_EQ(Win::kServiceRunning, state(s));
    Win::closeServiceHandle(s);
}

// A single DevInit call yields both messages: the first from the failed install, the second from
// the removal that follows it, which finds the service not running. The link must stay closed,
// with DevInfo at 0, and no service may remain.
TEST_F(ServiceControl, TheBoardLinkRemovesAServiceThatWouldNotStart) {
    ::setenv("NX_STUBHOST_STATUS", "3221225473", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kErrInitLrbError, DriverDPXP.DevInit(&DriverDPXP));
    EXPECT_EQ("StartService failure! Error = 31 \nControlService failed!  Error = 1062 \n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(0u, DriverDPXP.DevInfo);
    EXPECT_TRUE(Win::serviceNames().empty());
}

}  // namespace
