// Settings (QrEnv over the INI file), Windows paths onto the root folder,
// ticks and sleeps, started programs and libraries.
#include "PeerRun.h"
#include "QrEnv.h"
#include "TestEnv.h"
#include "Win32.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

using namespace Win;

namespace {

// The keys cover number forms, range limits, value lengths and broken lines; the tables below
// depend on the exact text. The lengths sit on both sides of a limit: 127 characters and a zero
// fill 128 bytes, 259 and a zero fill 260.
const std::string kIni =
    "; settings of the test\n"
    "# another comment\n"
    "  [ COM ]  \n"
    "DBG_INFO = 0x1A\n"
    "OPENCHTIMEOUT=  7000  \r\n"
    "Negative=-42\n"
    "Plus=+17\n"
    "NoDigits=abc\n"
    "Trailing=12ms\n"
    "HexOnly=0x\n"
    "HexBits=0xFFFFFFFF\n"
    "TooBig=2147483648\n"
    "Smallest=-2147483648\n"
    "TooSmall=-2147483649\n"
    "IPAddr=192.168.1.20\n"
    "MODEMFILE=\".\\MODEM.INI\"\n"
    "Empty=\n"
    "BAUD=" + std::string(127, '9') + "\n"
    "CHKDATA=" + std::string(128, 'c') + "\n"
    "baud=1200\n"   // a later duplicate loses to the first
    ";PORT=3\n"
    "junk line without equals\n"
    "=no key\n"
    "[SYS]\n"
    "DEFCN=C:\\Nerix\\Defcn\n"
    "LongPath=" + std::string(259, 'p') + "\n"
    "LongerPath=" + std::string(260, 'p') + "\n"
    "[Broken\n"
    "Orphan=1\n"
    "[cha.path]\n"
    "ISRDLL = C:\\Nerix\\Exe\\isr.so ; not a comment\n"
    "[COM]\n"
    "PORT=2\n";   // a section seen again adds its keys

class PlatformEnv : public ::testing::Test {
protected:
    // As a fixture member this is built anew for each test, before its body runs, so no test sees
    // another's settings file.
    nxtest::ScopedNxEnv env {"pe"};
};

// Where the lookup must fall back, the wanted value equals the default given.
TEST_F(PlatformEnv, ProfileIntTable) {
    env.writeIni(kIni);
    // 0xFFFFFFFF is taken as 32 bits and gives -1, while decimal 2147483648 is one above the i32
    // range and gives the default. "12ms" yields its leading 12, but "0x" without digits counts as
    // no number. The key under the unclosed "[Broken" is found neither by that name nor under an
    // empty section.
    struct Case {
        const char *section, *key;
        i32 def, want;
    } cases[] = {
        {"COM", "DBG_INFO", 0, 0x1A},           {"com", "dbg_info", 0, 0x1A},
        {"Com", "OPENCHTIMEOUT", 5000, 7000},   {"COM", "Negative", 0, -42},
        {"COM", "Plus", 0, 17},                 {"COM", "NoDigits", 5, 5},
        {"COM", "Trailing", 0, 12},             {"COM", "HexOnly", 3, 3},
        {"COM", "HexBits", 0, -1},              {"COM", "TooBig", 7, 7},
        {"COM", "Smallest", 0, INT32_MIN},      {"COM", "TooSmall", 7, 7},
        {"COM", "Empty", 9, 9},                 {"COM", "Missing", 11, 11},
        {"COM", "PORT", 1, 2},                  {"SYS", "DBG_INFO", 4, 4},
        {"Broken", "Orphan", 8, 8},             {"", "Orphan", 8, 8},
        {"COM", "CLOSECHWAIT", 100, 100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ENVGetProfileInt(c.section, c.key, c.def), c.want) << c.section << "/" << c.key;
    // A null section or key gives the default, even though PORT exists under COM.
    EXPECT_EQ(ENVGetProfileInt(nullptr, "PORT", 6), 6);
    EXPECT_EQ(ENVGetProfileInt("COM", nullptr, 6), 6);
}

TEST_F(PlatformEnv, ProfileStringTable) {
    env.writeIni(kIni);
    struct Case {
        const char *section, *key, *def;
        u32 size;
        std::string want;
    } cases[] = {
        {"COM", "IPAddr", "10.0.0.1", 128, "192.168.1.20"},
        {"com", "ipaddr", "10.0.0.1", 13, "192.168.1.20"},    // exactly fits with its zero
        {"COM", "IPAddr", "10.0.0.1", 12, "10.0.0.1"},        // too long: missing
        {"COM", "IPAddr", "10.0.0.1", 5, "10.0"},             // the default is cut to fit
        {"COM", "MODEMFILE", "x", 80, ".\\MODEM.INI"},         // quotes removed
        {"COM", "Empty", "def", 80, ""},                      // present, empty
        {"COM", "Missing", "def", 80, "def"},
        {"COM", "Missing", nullptr, 80, ""},
        {"cha.path", "ISRDLL", "", 260, "C:\\Nerix\\Exe\\isr.so ; not a comment"},
    };
    for (const auto& c : cases) {
        char buf[300];
        // The fill makes a write past the end visible. The buffer of 300 is larger than the
        // largest size used, 260, so the byte at c.size is always inside it.
        std::memset(buf, '#', sizeof buf);
        ENVGetProfileString(c.section, c.key, c.def, buf, c.size);
        EXPECT_EQ(std::string(buf), c.want) << c.key << " size " << c.size;
        EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer";
    }
    // One byte has room for the closing zero alone, so both the value and the default are reduced
    // to an empty string.
    char one = 'z';
    ENVGetProfileString("COM", "IPAddr", "d", &one, 1);
    EXPECT_EQ(one, '\0');
    ENVGetProfileString("COM", "IPAddr", "d", nullptr, 100);   // no crash
}

// ENVGetString takes no buffer size, so the limit follows from the key: 128 bytes for BAUD and
// CHKDATA, 260 for the other keys here.
TEST_F(PlatformEnv, GetStringKeepsTheCallersBufferSize) {
    env.writeIni(kIni);
    struct Case {
        const char *section, *key;
        // 0 means found and 1 means not found, matching the call's zero for success; other nonzero
        // results are folded to 1 before the comparison.
        i32 found;
        size_t length;
    } cases[] = {
        {"COM", "BAUD", 0, 127},          // 127 characters fit in 128
        {"COM", "CHKDATA", 1, 0},         // 128 do not
        {"SYS", "LongPath", 0, 259},      // 260-byte buffer for other keys
        {"SYS", "LongerPath", 1, 0},
        {"SYS", "DEFCN", 0, 14},
        {"SYS", "Missing", 1, 0},
        {"COM", "RELOAD_DEFCN", 1, 0},
    };
    for (const auto& c : cases) {
        // At 400 bytes the buffer is larger than either limit, so the byte just past the limit can
        // be checked for an overrun.
        std::vector<char> buf(400, '#');
        const bool small = std::string(c.key) == "BAUD" || std::string(c.key) == "CHKDATA";
        EXPECT_EQ(ENVGetString(c.section, c.key, buf.data()) == 0 ? 0 : 1, c.found) << c.key;
        // A failed lookup must still leave an empty string, which is why the missing and overlong
        // cases expect length 0.
        EXPECT_EQ(std::strlen(buf.data()), c.length) << c.key;
        EXPECT_EQ(buf[small ? 128 : 260], '#') << c.key;
    }
    char buf[16];
    // The path has 14 characters: 15 bytes hold it with its zero, 14 do not, and the failure then
    // empties the buffer that held the earlier result.
    EXPECT_EQ(envGetStringSized("SYS", "DEFCN", buf, 15), 0);
    EXPECT_STREQ(buf, "C:\\Nerix\\Defcn");
    EXPECT_NE(envGetStringSized("SYS", "DEFCN", buf, 14), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_NE(ENVGetString("SYS", "DEFCN", nullptr), 0);
    EXPECT_NE(ENVGetString(nullptr, "DEFCN", buf), 0);
}

TEST_F(PlatformEnv, SettingsFileIsReadAgainWhenItChanges) {
    EXPECT_EQ(ENVGetProfileInt("COM", "PORT", 1), 1);   // no file yet
    env.writeIni("[COM]\nPORT=3\n");
    EXPECT_EQ(ENVGetProfileInt("COM", "PORT", 1), 3);
    // Only one digit differs, so a check of the file's size alone would miss this change.
    env.writeIni("[COM]\nPORT=4\n");   // same size, at once
    EXPECT_EQ(ENVGetProfileInt("COM", "PORT", 1), 4);
    env.writeIni("[COM]\nPORT=12345\nBAUD=9600\n");
    EXPECT_EQ(ENVGetProfileInt("COM", "PORT", 1), 12345);
    // Once the file is gone the values read before must not be served from memory; the default
    // returns.
    std::remove(env.ini().c_str());
    EXPECT_EQ(ENVGetProfileInt("COM", "PORT", 1), 1);
}

TEST_F(PlatformEnv, SettingsFromManyThreads) {
    env.writeIni("[COM]\nPORT=3\nBAUD=9600\n");
    std::vector<std::thread> ts;
    std::atomic<int> wrong {0};
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const i32 port = ENVGetProfileInt("COM", "PORT", 1);
                // The file is swapped while the threads read, so both the old and the new port are
                // right; BAUD is the same in both files and must never be missing.
                if (port != 3 && port != 5) ++wrong;
                char buf[128];
                if (ENVGetString("COM", "BAUD", buf) != 0 || std::strcmp(buf, "9600") != 0) ++wrong;
                if (t == 0 && i == 150) {   // replaced whole, as an editor saves it
                    const std::string tmp = env.ini() + ".new";
                    std::ofstream(tmp) << "[COM]\nPORT=5\nBAUD=9600\n";
                    // The rename puts the finished file in place in one step, so a reader opens
                    // either the old text or the new, never a half-written one.
                    std::rename(tmp.c_str(), env.ini().c_str());
                }
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ENVGetProfileInt("COM", "PORT", 1), 5);
}

// Every drive letter leads to the same root, and so does a path that starts with a backslash.
// Relative paths stay relative and only have their separators turned.
TEST_F(PlatformEnv, HostPathTable) {
    const std::string r = env.root();
    struct Case {
        const char* in;
        std::string want;
    } cases[] = {
        {"C:\\Nerix\\Exe\\ZoVarozu.exe", r + "/Nerix/Exe/ZoVarozu.exe"},
        {"c:\\DataLink.log", r + "/DataLink.log"},
        {"D:\\x\\y", r + "/x/y"},
        {"z:/x/y", r + "/x/y"},
        {"C:", r},
        {"C:\\", r},
        {"C:dir\\f", r + "/dir/f"},
        {"C:\\a\\\\b\\.\\c", r + "/a/b/c"},
        {"C:\\..\\..\\etc\\passwd", r + "/etc/passwd"},   // ".." stops at the root
        {"C:\\a\\..\\..\\b", r + "/b"},
        {"C:\\a\\b\\..", r + "/a"},
        {"\\Nerix\\x", r + "/Nerix/x"},
        {".\\MODEM.INI", "./MODEM.INI"},
        {"Defcn\\main.def", "Defcn/main.def"},
        {"..\\up", "../up"},
        {"/tmp/already", "/tmp/already"},
        {"", ""},
        {"1:\\x", "1:/x"},   // not a drive letter
    };
    for (const auto& c : cases) EXPECT_EQ(hostPath(c.in), c.want) << c.in;
    // The explicit length of 6 carries the zero byte into the call, where a plain C string would
    // end at "C:\a"; such a path gives an empty result.
    EXPECT_EQ(hostPath(std::string_view("C:\\a\0b", 6)), "");
    EXPECT_EQ(rootDir(), r);
    EXPECT_EQ(iniPath(), env.ini());
    EXPECT_EQ(nsName(), env.ns());
    EXPECT_TRUE(fileExists(r));
    EXPECT_FALSE(fileExists(r + "/none"));

    // A root that already ends in a slash must not yield "//a".
    setenv("NX_ROOT", "/", 1);
    EXPECT_EQ(hostPath("C:\\a"), "/a");
    EXPECT_EQ(hostPath("C:\\"), "/");
    // HOME is saved because the checks of the default root below replace it for the whole process.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    unsetenv("NX_ROOT");
    unsetenv("NX_INI");
    setenv("HOME", "/home/op", 1);
    EXPECT_EQ(rootDir(), "/home/op/.nxcom");
    EXPECT_EQ(iniPath(), "/home/op/.nxcom/nxcom.ini");
    EXPECT_EQ(hostPath("C:\\Nerix"), "/home/op/.nxcom/Nerix");
    setenv("HOME", home.c_str(), 1);
}

TEST(PlatformTime, TicksAndSleep) {
    const u32 a = tickCount();
    sleepMs(30);
    const u32 b = tickCount();
    // One tick less than the sleep is allowed, since the two readings may be rounded differently.
    EXPECT_GE(tickDiff(b, a), 29);
    EXPECT_LT(tickDiff(b, a), 5000);
    EXPECT_TRUE(tickReached(b, a));
    EXPECT_FALSE(tickReached(a, b));
    EXPECT_TRUE(tickReached(5u, 0xFFFFFFF0u));   // across the wrap
    // 0xFFFFFFF0 is 16 ticks before the wrap and 5 lies after it, which makes 21.
    EXPECT_EQ(tickDiff(5u, 0xFFFFFFF0u), 21);
}

TEST_F(PlatformEnv, ProgramsStartWaitAndDie) {
    Process p;
    ASSERT_EQ(spawnProcess(nxtest::binDir() + "/nxplatpeer", {"nxplatpeer"}, &p), 0u);
    int code = 0;
    EXPECT_EQ(waitProcess(p, 20000, &code), kWaitObject0);
    EXPECT_EQ(code, 2);   // no command
    EXPECT_FALSE(processAlive(p));

    Process q;
    ASSERT_EQ(spawnProcess(nxtest::binDir() + "/nxplatpeer", {"nxplatpeer", "hold-ns", "h"}, &q), 0u);
    // The peer writes this file only after its objects exist, so the kill below is certain to
    // leave them behind.
    ASSERT_TRUE(peer::waitReady(env.root(), "h"));
    EXPECT_TRUE(processAlive(q));
    const u32 start = tickCount();
    // A wait that times out must leave the program running, as the next checks show.
    EXPECT_EQ(waitProcess(q, 100, &code), kWaitTimeout);
    EXPECT_GE(tickCount() - start, 90u);
    EXPECT_TRUE(processAlive(q));
    killProcess(q);
    EXPECT_FALSE(processAlive(q));

    Process none;
    EXPECT_EQ(spawnProcess(env.root() + "/missing.exe", {"missing.exe"}, &none), kErrorFileNotFound);
    EXPECT_EQ(none.pid, -1);
    // The killed peer left its namespace behind; attaching cleans it.
    ASSERT_EQ(nsAttach(), 0u);
    nsDetach();
    // The detach after the cleaning must leave no shared memory file of this namespace.
    EXPECT_TRUE(nxtest::shmFilesOf(env.ns()).empty());
}

TEST_F(PlatformEnv, LibrariesAndPriorities) {
    void* lib = loadLibrary("libm.so.6");
    ASSERT_NE(lib, nullptr);
    using Cos = double (*)(double);
    auto f = reinterpret_cast<Cos>(libraryFunction(lib, "cos"));
    ASSERT_NE(f, nullptr);
    EXPECT_DOUBLE_EQ(f(0.0), 1.0);
    EXPECT_EQ(libraryFunction(lib, "no_such_function"), nullptr);
    // The error code is read straight after the failing call, before another call can replace it.
    EXPECT_EQ(lastError(), kErrorProcNotFound);
    freeLibrary(lib);
    EXPECT_EQ(loadLibrary(env.root() + "/none.so"), nullptr);
    EXPECT_EQ(lastError(), kErrorModNotFound);

    // The priority changes run on a thread of their own, so the test's main thread keeps its
    // settings.
    std::thread t([] {
        for (int level : {15, 2, 1, 0, -1, -2, -15}) setCurrentThreadPriority(level);   // best effort
        // Starting at -1 makes the check fail if the policy could not be read.
        int policy = -1;
        sched_param sp {};
        pthread_getschedparam(pthread_self(), &policy, &sp);
        EXPECT_EQ(policy, SCHED_OTHER);   // time-critical does not stick
        EXPECT_NE(currentThreadId(), currentProcessId());
    });
    t.join();
    // On Linux the main thread's id equals the process id, while the thread above had to have a
    // different one.
    EXPECT_EQ(currentThreadId(), currentProcessId());
}

}  // namespace
