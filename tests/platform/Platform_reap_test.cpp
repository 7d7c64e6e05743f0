// The reap of started programs (reapWhenEnded): a starter that lives on
// leaves no zombie, whether the stop-signal watcher waits for its programs
// or, without the watcher, a thread of their own does; a program that ended
// before it was handed over is reaped too, and the watcher still ends the
// process by a stop signal after it reaped programs.
#include "Win32.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

void ownHandler(int) {}
void noteDetach() { std::fputs("detached\n", stderr); }

enum class Ends : int { kAtOnce, kLater, kBeforeHandOver };

Win::Process start(Ends e) {
    Win::Process p;
    const std::vector<std::string> argv =
        e == Ends::kLater ? std::vector<std::string>{"sleep", "0.3"} : std::vector<std::string>{"true"};
    if (Win::spawnProcess(e == Ends::kLater ? "/bin/sleep" : "/bin/true", argv, &p) != 0) p.pid = -1;
    return p;
}

// Ended but not yet reaped: waitid without reaping finds it.
bool zombie(pid_t pid) {
    siginfo_t si{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
}

// Reaped by someone: no child of that id any more.
bool reaped(pid_t pid) {
    siginfo_t si{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

bool awaitReaped(pid_t pid, u32 ms) {
    for (u32 t = 0; t < ms; t += 5) {
        if (reaped(pid)) return true;
        Win::sleepMs(5);
    }
    return reaped(pid);
}

// Starts the programs of one case, hands each over and checks that none is
// left; exit code 0 when all were reaped.
[[noreturn]] void runCase(bool watcher, const std::vector<Ends>& ends) {
    if (!watcher) ::signal(SIGTERM, ownHandler);  // a program's own handler: no watcher
    ::signal(SIGINT, watcher ? SIG_DFL : ownHandler);
    Win::detachOnStopSignals(noteDetach, 1000);
    std::vector<pid_t> pids;
    for (Ends e : ends) {
        Win::Process p = start(e);
        if (p.pid <= 0) std::_Exit(2);
        if (e == Ends::kBeforeHandOver) {
            for (int i = 0; i < 400 && !zombie(p.pid); ++i) Win::sleepMs(5);
            if (!zombie(p.pid)) std::_Exit(3);
        }
        pids.push_back(p.pid);
        Win::reapWhenEnded(p);
    }
    for (pid_t pid : pids)
        if (!awaitReaped(pid, 3000)) std::_Exit(4);
    std::_Exit(0);
}

struct ReapCase {
    const char* name;
    bool watcher;
    std::vector<Ends> ends;
};

const ReapCase kCases[] = {
    {"WatcherOneAtOnce", true, {Ends::kAtOnce}},
    {"WatcherOneLater", true, {Ends::kLater}},
    {"WatcherOneEndedBefore", true, {Ends::kBeforeHandOver}},
    {"WatcherSeveralMixed", true, {Ends::kLater, Ends::kAtOnce, Ends::kBeforeHandOver, Ends::kLater}},
    {"ThreadOneLater", false, {Ends::kLater}},
    {"ThreadSeveralMixed", false, {Ends::kAtOnce, Ends::kBeforeHandOver, Ends::kLater}},
};

class Reap : public ::testing::TestWithParam<ReapCase> {};

TEST_P(Reap, NoZombieIsLeft) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ReapCase& c = GetParam();
    EXPECT_EXIT(runCase(c.watcher, c.ends), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Reap, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReapCase>& i) { return std::string(i.param.name); });

// The watcher's wait for programs must not take the place of its wait for
// the signals: after reaps, a stop signal still detaches and ends the process.
TEST(ReapThenStop, TheStopSignalStillDetachesAndEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::signal(SIGTERM, SIG_DFL);
            Win::detachOnStopSignals(noteDetach, 5000);
            Win::Process later = start(Ends::kLater);
            Win::Process now = start(Ends::kAtOnce);
            const pid_t pid = now.pid;
            Win::reapWhenEnded(later);
            Win::reapWhenEnded(now);
            if (!awaitReaped(pid, 3000)) std::_Exit(4);
            ::raise(SIGTERM);
            for (;;) ::pause();
        },
        ::testing::KilledBySignal(SIGTERM), "detached");
}

}  // namespace
