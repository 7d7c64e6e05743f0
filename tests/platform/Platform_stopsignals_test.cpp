// The detach on a stop signal (detachOnStopSignals): a program's own
// handler or an ignored signal stays as the program set it; a signal left at
// its default runs the detach outside the handler and then ends the program
// by that signal, also when the detach does not end within its bound.
#include "Win32.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

void ownHandler(int) {}
void noteDetach() { std::fputs("detached\n", stderr); }
void stuckDetach() {
    for (;;) ::pause();
}

TEST(StopSignals, AProgramsOwnDispositionsStay) {
    struct sigaction term {}, intr {}, oldTerm {}, oldInt {};
    term.sa_handler = ownHandler;
    intr.sa_handler = SIG_IGN;
    ASSERT_EQ(0, ::sigaction(SIGTERM, &term, &oldTerm));
    ASSERT_EQ(0, ::sigaction(SIGINT, &intr, &oldInt));
    Win::detachOnStopSignals(noteDetach, 1000);
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(reinterpret_cast<void*>(ownHandler), reinterpret_cast<void*>(now.sa_handler));
    ::sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(reinterpret_cast<void*>(SIG_IGN), reinterpret_cast<void*>(now.sa_handler));
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGINT, &oldInt, nullptr);
}

class StopSignalDeath : public ::testing::TestWithParam<int> {};

TEST_P(StopSignalDeath, DetachesThenEndsByTheSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int sig = GetParam();
    EXPECT_EXIT(
        {
            ::signal(sig, SIG_DFL);
            Win::detachOnStopSignals(noteDetach, 5000);
            ::raise(sig);
            for (;;) ::pause();
        },
        ::testing::KilledBySignal(sig), "detached");
}

TEST_P(StopSignalDeath, AStuckDetachStillEndsWithinItsBound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int sig = GetParam();
    EXPECT_EXIT(
        {
            ::signal(sig, SIG_DFL);
            Win::detachOnStopSignals(stuckDetach, 200);
            ::raise(sig);
            for (;;) ::pause();
        },
        ::testing::KilledBySignal(sig), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalDeath, ::testing::Values(SIGTERM, SIGINT));

}  // namespace
