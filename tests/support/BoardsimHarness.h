// The board simulator as its own process for the I/O tests: started in the
// test's namespace (it inherits NX_NS and NX_ROOT), waited for through its
// ready file, driven through its control socket, stopped with "quit".
#pragma once

#include "TestEnv.h"
#include "Win32.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace iotest {

class Boardsim {
public:
    // Starts boardsim with the extra arguments; ok() tells whether it is ready.
    explicit Boardsim(const std::string& root, const std::vector<std::string>& args = {}) {
        ready_ = root + "/boardsim.ready";
        ctl_ = root + "/boardsim.ctl";
        std::vector<std::string> argv{"boardsim", "--ready", ready_, "--control", ctl_,
                                      "--parent", std::to_string(::getpid())};
        argv.insert(argv.end(), args.begin(), args.end());
        if (Win::spawnProcess(nxtest::binDir() + "/boardsim", argv, &proc_) != 0) return;
        for (int i = 0; i < 1000 && !Win::fileExists(ready_); ++i) {
            if (!Win::processAlive(proc_)) return;
            Win::sleepMs(10);
        }
        ok_ = Win::fileExists(ready_) && connect();
    }
    ~Boardsim() { stop(); }
    Boardsim(const Boardsim&) = delete;
    Boardsim& operator=(const Boardsim&) = delete;

    bool ok() const { return ok_; }

    // One control line; its reply line ("ok ..." / "error ...").
    std::string cmd(const std::string& line) {
        if (fd_ < 0) return "error not connected";
        const std::string out = line + "\n";
        if (::write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "error write";
        std::string reply;
        char c;
        while (::read(fd_, &c, 1) == 1) {
            if (c == '\n') return reply;
            reply += c;
        }
        return "error read";
    }
    // A command that must succeed.
    void must(const std::string& line) { EXPECT_EQ(0u, cmd(line).rfind("ok", 0)) << line; }
    // The number after "ok" in a reply.
    u32 num(const std::string& line) {
        const std::string r = cmd(line);
        return r.rfind("ok ", 0) == 0 ? static_cast<u32>(std::strtoul(r.c_str() + 3, nullptr, 0)) : 0xFFFFFFFFu;
    }

    // Ends boardsim ("quit", then a kill after 5 s) and reaps it.
    int stop() {
        if (proc_.pid < 0) return -1;
        if (fd_ >= 0) {
            cmd("quit");
            ::close(fd_);
            fd_ = -1;
        }
        int code = -1;
        if (Win::waitProcess(proc_, 5000, &code) != Win::kWaitObject0) {
            Win::killProcess(proc_);
            Win::waitProcess(proc_, 5000, &code);
        }
        proc_.pid = -1;
        return code;
    }

private:
    bool connect() {
        sockaddr_un a{};
        if (ctl_.size() >= sizeof a.sun_path) return false;
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, ctl_.c_str());
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    Win::Process proc_;
    std::string ready_, ctl_;
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace iotest

// ---- the library with a board window: NX_PRE_NT=1, LOCALLRB=1, boardsim ----

#include "ComInternal.h"
#include "Defcn.h"
#include "Hardware.h"
#include "Iorfsh.h"
#include "Iotab.h"
#include "Vars.h"

#include <cstdlib>
#include <fstream>
#include <memory>

namespace iotest {

// The definitions of the I/O tests: the I/O area, the shared error words, the
// system-error ring and a few panel variables.
inline const char* kIoDefs =
    "typedef struct { string text[80]; word err; byte task; byte flag; } cnerr_t;\n"
    "word IO 64;\n"
    "word IOGENERR;\n"
    "word IOERRADDR;\n"
    "word IOERROFFS;\n"
    "byte LRB_CNC_OK;\n"
    "byte FUNCBTN;\n"
    "word EXTBTN 4;\n"
    "word GUARD;\n"
    "cnerr_t cnerr 8;\n";

// Operator messages caught by the sink of the tests.
inline std::vector<std::string>& caught() {
    static std::vector<std::string> v;
    return v;
}
inline void catchMessage(const char* text, u16 code) {
    EXPECT_EQ(4192u, code);
    caught().push_back(text);
}

class IoRig : public ::testing::Test {
protected:
    // Board type of boardsim; -1: no boardsim at all.
    virtual int boardType() const { return 11; }
    virtual bool preNt() const { return true; }

    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("io");
        env_->writeIni("[COM]\nLOCALLRB=1\n");
        if (preNt()) setenv("NX_PRE_NT", "1", 1);
        else unsetenv("NX_PRE_NT");
        if (boardType() >= 0) {
            sim_ = std::make_unique<Boardsim>(env_->root(),
                                              std::vector<std::string>{"--board-type", std::to_string(boardType())});
            ASSERT_TRUE(sim_->ok()) << "boardsim did not start";
        }
        caught().clear();
        ioSetMessageSink(catchMessage);
    }
    void TearDown() override {
        ioSetMessageSink(nullptr);
        ioSetChunkHooks(nullptr);
        if (attached_) {
            exit_board();
            NxProcessDetach();
            attached_ = false;
        }
        Hw::close();
        if (sim_) {
            EXPECT_EQ(0, sim_->stop());
        }
        sim_.reset();
        unsetenv("NX_PRE_NT");
        EXPECT_TRUE(nxtest::shmFilesOf(env_->ns()).empty()) << "namespace left behind";
        env_.reset();
    }

    std::string write(const std::string& name, const std::string& text) {
        const std::string path = env_->root() + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Starts the library locally with the I/O definitions (InitIO runs in it).
    void start(const char* defs = kIoDefs) {
        ASSERT_TRUE(NxProcessAttach());
        attached_ = true;
        ASSERT_EQ(0u, init_board(write("io.def", defs).c_str(), 0));
        long off = 0, siz = 0;
        u32 max = 0;
        u16 ot = 0, mt = 0;
        int br = 0;
        if (GetOffset("IO", &ot, &off, &siz, &max, &mt, &br) == 0) ioOff_ = static_cast<u32>(off);
    }
    // Installs an I/O table file; the code of dcomp_tab_io.
    u32 table(const std::string& text) {
        u16 n = 0;
        return dcomp_tab_io(write("io.tab", text).c_str(), &n, nullptr);
    }
    u16& area(u32 word) { return reinterpret_cast<u16*>(gProc.prfsh_cram[0] + ioOff_)[word]; }
    u16& image(u32 word) { return reinterpret_cast<u16*>(cram_image + ioOff_)[word]; }
    u16 shared(const char* name) {
        long off = 0, siz = 0;
        u32 max = 0;
        u16 ot = 0, mt = 0;
        int br = 0;
        if (GetOffset(name, &ot, &off, &siz, &max, &mt, &br) != 0) return 0xDEAD;
        return *reinterpret_cast<u16*>(gProc.prfsh_cram[0] + off);
    }
    // The descriptor of I/O word `word`, entry `entry` of the table.
    s_reg ioReg(u32 entry, u32 word) {
        s_reg r{};
        r.iNum = entry;
        r.iOff = ioOff_ + 2 * word;
        r.iSiz = 2;
        return r;
    }
    u32 transactions() {
        const std::string r = sim_->cmd("stats");
        const size_t at = r.find("transactions=");
        return at == std::string::npos ? 0xFFFFFFFFu : static_cast<u32>(std::strtoul(r.c_str() + at + 13, nullptr, 10));
    }

    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    std::unique_ptr<Boardsim> sim_;
    bool attached_ = false;
    u32 ioOff_ = 0;
};

}  // namespace iotest
