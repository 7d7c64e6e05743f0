// The process's console: the stream the library's lines go to (stderr by
// default, stdout or nowhere when the program says so), each text written as
// whole lines at once, and a started program whose
// streams are kept apart from the starter's stdout and that keeps none of
// its other files.
#include "Procs.h"
#include "TestEnv.h"
#include "Win32.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

struct Written {
    std::string out, err;
};

// Runs body with both streams captured.
template <class Body>
Written captured(Body&& body) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    body();
    Written w;
    w.out = testing::internal::GetCapturedStdout();
    w.err = testing::internal::GetCapturedStderr();
    return w;
}

class Console : public ::testing::Test {
protected:
    void TearDown() override {
        Win::consoleEndLine();
        Win::setConsoleTarget(Win::ConsoleTarget::kStderr);
    }
};

TEST_F(Console, LinesGoWhereTheProgramSays) {
    struct Case {
        Win::ConsoleTarget target;
        const char* out;
        const char* err;
    } cases[] = {
        {Win::ConsoleTarget::kStdout, "SharedLen = 58\nReleaseDatalink\n", ""},
        {Win::ConsoleTarget::kStderr, "", "SharedLen = 58\nReleaseDatalink\n"},
        {Win::ConsoleTarget::kNone, "", ""},
    };
    for (const Case& c : cases) {
        Win::setConsoleTarget(c.target);
        const Written w = captured([] {
            Win::consolePrintf("\nSharedLen = %x", 0x58);
            Win::consoleWrite("\nReleaseDatalink");
            Win::consoleEndLine();  // every line is ended already: nothing more
        });
        EXPECT_EQ(c.out, w.out) << static_cast<int>(c.target);
        EXPECT_EQ(c.err, w.err) << static_cast<int>(c.target);
        EXPECT_EQ(c.target == Win::ConsoleTarget::kNone, Win::consoleStream() == nullptr);
    }
}

TEST_F(Console, AnEndedLineIsNotEndedAgainAndLongLinesStayWhole) {
    Win::setConsoleTarget(Win::ConsoleTarget::kStderr);
    const std::string longText(3000, 'x');
    const Written w = captured([&] {
        Win::consoleWrite("whole line\n");
        Win::consoleEndLine();
        Win::consolePrintf("\n%s", longText.c_str());
        Win::consoleEndLine();
    });
    EXPECT_EQ("", w.out);
    EXPECT_EQ("whole line\n" + longText + "\n", w.err);
}

// A program started with its streams apart writes nothing to the starter's
// stdout: what it prints on its stdout arrives on the starter's stderr.
TEST_F(Console, AProgramStartedApartNeverWritesToTheStartersStdout) {
    nxtest::ScopedNxEnv env("console");
    const std::string out = env.root() + "/apart.out", err = env.root() + "/apart.err";
    const std::string script = "echo result; echo diagnostic >&2; read x && echo read $x";
    Win::Process p;
    // This process's stdout and stderr are the two files while it starts the program.
    std::FILE* fo = std::fopen(out.c_str(), "w");
    std::FILE* fe = std::fopen(err.c_str(), "w");
    ASSERT_TRUE(fo && fe);
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved1 = ::dup(1), saved2 = ::dup(2);
    ::dup2(fileno(fo), 1);
    ::dup2(fileno(fe), 2);
    const u32 e = Win::spawnProcess("/bin/sh", {"sh", "-c", script}, &p, Win::SpawnStreams::kApart);
    ::dup2(saved1, 1);
    ::dup2(saved2, 2);
    ::close(saved1);
    ::close(saved2);
    std::fclose(fo);
    std::fclose(fe);
    ASSERT_EQ(0u, e);
    int code = -1;
    ASSERT_EQ(Win::kWaitObject0, Win::waitProcess(p, 10000, &code));
    EXPECT_EQ(1, code) << "its stdin is empty";
    EXPECT_EQ("", nxtest::slurp(out));
    EXPECT_EQ("result\ndiagnostic\n", nxtest::slurp(err));
}

// A program started apart outlives its starter (the channel server): it keeps
// none of the starter's other files, so a caller waiting for the end of a
// pipe the starter held sees it when the starter is gone.
TEST_F(Console, AProgramStartedApartKeepsNoneOfTheStartersOtherFiles) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));   // inheritable, like a caller's pipe
    Win::Process p;
    ASSERT_EQ(0u, Win::spawnProcess("/bin/sleep", {"sleep", "5"}, &p, Win::SpawnStreams::kApart));
    ::close(fds[1]);
    pollfd pf{fds[0], POLLIN, 0};
    EXPECT_EQ(1, ::poll(&pf, 1, 3000)) << "the started program holds the pipe";
    char c;
    EXPECT_EQ(0, ::read(fds[0], &c, 1));
    ::close(fds[0]);
    ::kill(p.pid, SIGKILL);
    Win::waitProcess(p, 5000, nullptr);
}

}  // namespace
