// The stand-ins' control-line server: one answer line per command line, CR
// LF and bare LF alike, lines cut across reads, an overlong line drops the
// client, a stop ends the serve at once, and the socket file goes at close.
#include "ControlServer.h"
#include "Socket.h"
#include "Win32.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Each case runs its feeds in order through a fresh cutter and compares the lines handed out and
// the last feed's result, so a case shows what is kept between feeds.
TEST(ControlLines, CutsLinesAcrossFeedsAndRefusesOverlongOnes) {
    struct Case {
        std::vector<std::string> feeds;
        std::vector<std::string> lines;
        bool ok;
    };
    // In the third case "st", "ats\r" and "\n" arrive apart and still give "stats": the CR is
    // dropped although its LF comes one feed later. Text without an LF is held back and not
    // reported, and exactly kControlLineMax such bytes are still accepted while one more is
    // refused.
    const std::vector<Case> cases = {
        {{"a\n"}, {"a"}, true},
        {{"a\r\nb\n"}, {"a", "b"}, true},
        {{"st", "ats\r", "\n"}, {"stats"}, true},
        {{"\n\n"}, {"", ""}, true},
        {{"no end"}, {}, true},
        {{std::string(Win::kControlLineMax, 'x')}, {}, true},
        {{std::string(Win::kControlLineMax + 1, 'x')}, {}, false},
        {{std::string(5000, 'x') + "\n"}, {std::string(5000, 'x')}, true},
    };
    for (const Case& c : cases) {
        Win::ControlLines cut;
        std::vector<std::string> got;
        bool ok = true;
        for (const std::string& f : c.feeds)
            ok = cut.feed(f.data(), f.size(), [&](const std::string& l) {
                got.push_back(l);
                return true;
            });
        EXPECT_EQ(got, c.lines) << c.feeds[0].substr(0, 20);
        EXPECT_EQ(ok, c.ok) << c.feeds[0].substr(0, 20);
    }
}

// A callback that returns false stops the cutting after its own line. That is no error, so feed
// still returns true, and "three" stays buffered.
TEST(ControlLines, AnOnLineThatStopsKeepsTheRest) {
    Win::ControlLines cut;
    std::vector<std::string> got;
    const std::string in = "one\ntwo\nthree\n";
    EXPECT_TRUE(cut.feed(in.data(), in.size(), [&](const std::string& l) {
        got.push_back(l);
        return l != "two";
    }));
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    // An empty feed brings no bytes but hands out the complete line left over from the stopped
    // call.
    EXPECT_TRUE(cut.feed("", 0, [&](const std::string& l) {
        got.push_back(l);
        return true;
    }));
    EXPECT_EQ(got.back(), "three");
}

class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nxctlXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/x.ctl";
        // Listening comes before the thread starts, so a test can connect at once without racing
        // the server's start.
        ASSERT_TRUE(server_.listen(path_));
        thread_ = std::thread([this] {
            server_.serve([](const std::string& l) { return l == "ping" ? std::string("ok pong") : "error " + l; },
                          nullptr, 100);
        });
    }
    void TearDown() override {
        // The stop must come before the join, or the join would wait on a serve that has no reason
        // to return; the close follows once no thread uses the server.
        server_.requestStop();
        // The stop test has already joined the thread, and joining it twice would throw.
        if (thread_.joinable()) thread_.join();
        server_.close();
        EXPECT_NE(::access(path_.c_str(), F_OK), 0) << "the socket file is gone";
        ::rmdir(dir_.c_str());
    }
    // Sends the bytes and reads `lines` answer lines.
    std::string talk(int c, const std::string& bytes, int lines) {
        // With lines at 0 this only sends, which lets a test leave half a command, such as "pi",
        // with the server.
        EXPECT_EQ(Win::sendAll(c, bytes.data(), bytes.size()), Win::StreamIo::kOk);
        std::string got;
        while (lines > 0) {
            char ch;
            // Reading one byte at a time takes nothing beyond the last wanted LF, so a later call
            // starts at its own answer. On a time-out or a close the partial text is returned and
            // fails the comparison.
            if (Win::recvAll(c, &ch, 1, Win::tickCount(), 5000) != Win::StreamIo::kOk) break;
            got += ch;
            if (ch == '\n') --lines;
        }
        return got;
    }
    std::string dir_, path_;
    Win::ControlServer server_;
    std::thread thread_;
};

TEST_F(ControlServerTest, EveryLineGetsOneAnswerLine) {
    const int c = Win::localConnect(path_);
    ASSERT_GE(c, 0);
    EXPECT_EQ(talk(c, "ping\n", 1), "ok pong\n");
    EXPECT_EQ(talk(c, "ping\r\nwhat\n", 2), "ok pong\nerror what\n");
    EXPECT_EQ(talk(c, "pi", 0), "");
    EXPECT_EQ(talk(c, "ng\n", 1), "ok pong\n");
    Win::socketClose(c);
    // The next client is served after the first left.
    const int d = Win::localConnect(path_);
    ASSERT_GE(d, 0);
    EXPECT_EQ(talk(d, "ping\n", 1), "ok pong\n");
    Win::socketClose(d);
}

TEST_F(ControlServerTest, AnOverlongLineDropsTheClient) {
    const int c = Win::localConnect(path_);
    ASSERT_GE(c, 0);
    const std::string junk(Win::kControlLineMax + 512, 'x');
    // The result is not checked, because the server may drop the client before all the bytes are
    // sent.
    Win::sendAll(c, junk.data(), junk.size());
    char b;
    EXPECT_EQ(Win::recvAll(c, &b, 1, Win::tickCount(), 5000), Win::StreamIo::kClosed);
    Win::socketClose(c);
}

TEST_F(ControlServerTest, AStopEndsTheServeWhileAClientIsConnected) {
    const int c = Win::localConnect(path_);
    ASSERT_GE(c, 0);
    EXPECT_EQ(talk(c, "ping\n", 1), "ok pong\n");
    const u32 t0 = Win::tickCount();
    server_.requestStop();
    // The join returns only when serve has ended, so the ticks around it measure how long the stop
    // took with the client still connected.
    thread_.join();
    EXPECT_LT(Win::tickCount() - t0, 1000u);
    Win::socketClose(c);
}

}  // namespace
