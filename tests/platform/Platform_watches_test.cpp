// The waits the stop-signal watcher takes over. A descriptor's action
// (whenReadable) runs once when it becomes readable, never after it was
// taken back, and a take-back waits for an action that runs now; without the
// watcher none is taken. The reap of started programs (reapWhenEnded): a
// starter that lives on leaves no zombie, whether the watcher waits for its
// programs or, without it, a thread of their own does; a program that ended
// before it was handed over is reaped too, and the watcher still ends the
// process by a stop signal after it reaped programs.
#include "Win32.h"

#include <gtest/gtest.h>

#include <atomic>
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

// One case of the descriptor watches, in a process of its own: exit code 0
// when the watch behaved.
enum class WatchCase : int { kRunsOnceWhenReadable, kTakenBackBeforeNeverRuns, kTakeBackWaitsForARunningAction,
                             kSeveralEachRunOnce, kNoneWithoutTheWatcher };

[[noreturn]] void runWatchCase(WatchCase c) {
    if (c == WatchCase::kNoneWithoutTheWatcher) {
        ::signal(SIGTERM, ownHandler);
        ::signal(SIGINT, ownHandler);
    } else {
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
    }
    Win::detachOnStopSignals(noteDetach, 1000);
    constexpr int kPipes = 3;
    int fds[kPipes][2];
    for (auto& f : fds)
        if (::pipe(f) != 0) std::_Exit(2);
    static std::atomic<int> runs[kPipes];
    static std::atomic<bool> inAction{false}, actionEnded{false};
    const auto wait = [](const std::atomic<int>& n, int want) {
        for (int i = 0; i < 600 && n.load() < want; ++i) Win::sleepMs(5);
        return n.load() == want;
    };
    switch (c) {
    case WatchCase::kRunsOnceWhenReadable: {
        const u64 t = Win::whenReadable(fds[0][0], [] { runs[0]++; });
        if (t == 0) std::_Exit(3);
        Win::sleepMs(50);
        if (runs[0].load() != 0) std::_Exit(4);  // not readable yet
        if (::write(fds[0][1], "x", 1) != 1) std::_Exit(2);
        if (!wait(runs[0], 1)) std::_Exit(5);
        Win::sleepMs(100);  // still readable: never run twice
        if (runs[0].load() != 1 || !Win::takeBackWatch(t)) std::_Exit(6);
        break;
    }
    case WatchCase::kTakenBackBeforeNeverRuns: {
        const u64 t = Win::whenReadable(fds[0][0], [] { runs[0]++; });
        if (t == 0 || Win::takeBackWatch(t)) std::_Exit(3);
        if (::write(fds[0][1], "x", 1) != 1) std::_Exit(2);
        ::close(fds[0][0]);  // the watcher polls it no more
        Win::sleepMs(150);
        if (runs[0].load() != 0) std::_Exit(4);
        break;
    }
    case WatchCase::kTakeBackWaitsForARunningAction: {
        const u64 t = Win::whenReadable(fds[0][0], [] {
            inAction.store(true);
            Win::sleepMs(200);
            actionEnded.store(true);
        });
        if (t == 0 || ::write(fds[0][1], "x", 1) != 1) std::_Exit(3);
        for (int i = 0; i < 600 && !inAction.load(); ++i) Win::sleepMs(5);
        if (!inAction.load()) std::_Exit(4);
        if (!Win::takeBackWatch(t) || !actionEnded.load()) std::_Exit(5);
        break;
    }
    case WatchCase::kSeveralEachRunOnce: {
        u64 t[kPipes];
        t[0] = Win::whenReadable(fds[0][0], [] { runs[0]++; });
        t[1] = Win::whenReadable(fds[1][0], [] { runs[1]++; });
        t[2] = Win::whenReadable(fds[2][0], [] { runs[2]++; });
        if (t[0] == 0 || t[1] == 0 || t[2] == 0) std::_Exit(3);
        if (::write(fds[2][1], "x", 1) != 1) std::_Exit(2);
        if (!wait(runs[2], 1)) std::_Exit(4);
        ::close(fds[0][1]);  // a hang-up counts as readable
        if (!wait(runs[0], 1) || runs[1].load() != 0) std::_Exit(5);
        if (Win::takeBackWatch(t[1]) || !Win::takeBackWatch(t[0]) || !Win::takeBackWatch(t[2])) std::_Exit(6);
        break;
    }
    case WatchCase::kNoneWithoutTheWatcher:
        if (Win::whenReadable(fds[0][0], [] { runs[0]++; }) != 0) std::_Exit(3);
        break;
    }
    std::_Exit(0);
}

class Watches : public ::testing::TestWithParam<WatchCase> {};

TEST_P(Watches, BehaveAsTheCaseSays) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runWatchCase(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Watches,
                         ::testing::Values(WatchCase::kRunsOnceWhenReadable, WatchCase::kTakenBackBeforeNeverRuns,
                                           WatchCase::kTakeBackWaitsForARunningAction,
                                           WatchCase::kSeveralEachRunOnce, WatchCase::kNoneWithoutTheWatcher));

}  // namespace
