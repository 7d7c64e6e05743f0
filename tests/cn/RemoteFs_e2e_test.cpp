// The whole road: nxfile as a separate process, the library's start-up with
// the channel server program, the data link through udprelay at 5% loss, and
// cnsim's file system. A file put and got back, and a tree sent and received
// back, are identical (cmp, diff -r); nothing is left running or in /dev/shm.
#include "UdpHarness.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Runs a tool of the library to its end; the next run starts the chain afresh
// (this one's server and area are gone first).
struct Run {
    int code;
    std::string out;
    std::string output() const { return out; }
};
std::unique_ptr<Run> run(udpt::CnLink& link, const std::string& program, std::vector<std::string> args,
                         const std::string& tag) {
    nxtest::Proc p(program, std::move(args), link.env.root() + "/" + tag + ".out",
                 nxtest::binOnPath());
    auto r = std::make_unique<Run>();
    r->code = p.wait(120000);
    r->out = p.output();
    link.waitServersGone();
    udpt::namespaceGone(link.env.ns());
    return r;
}

void writeFile(const std::string& path, u32 n, u32 seed) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    for (u32 i = 0; i < n; ++i) f.put(static_cast<char>(((i * 2654435761u) ^ seed) >> (i % 7 < 3 ? 24 : 5)));
}

struct Guard {
    nxtest::ScopedNxEnv& env;
    ~Guard() {
        EXPECT_FALSE(udpt::killLeftServers(env.root())) << "a server program was left running";
        EXPECT_TRUE(udpt::namespaceGone(env.ns()));
        EXPECT_TRUE(udpt::namespaceGone(env.ns() + "cn"));
    }
};

// Runs a system tool (cmp, diff) quietly; its exit code, -1 when it did not end.
int system(const std::string& path, std::vector<std::string> args, const std::string&) {
    args.insert(args.begin(), path);
    Win::Process p;
    if (Win::spawnProcess(path, args, &p) != 0) return -1;
    int code = -1;
    if (Win::waitProcess(p, 60000, &code) != Win::kWaitObject0) {
        Win::killProcess(p);
        return -1;
    }
    return code;
}

TEST(RemoteFsEndToEnd, FilesAndTreesThroughALossyRelayArriveIdentical) {
    nxtest::ScopedNxEnv env("rfse2e");
    Guard guard{env};
    {
        udpt::CnLink link(env);
        ASSERT_TRUE(link.start({}, "", {"--loss", "5", "--seed", "7"}));
        const std::string r = env.root();
        writeFile(r + "/big.bin", 300000, 1);
        writeFile(r + "/tree/a.txt", 1000, 2);
        writeFile(r + "/tree/sub/b.bin", 40000, 3);
        writeFile(r + "/tree/sub/deeper/c.bin", 5000, 4);
        writeFile(r + "/tree/.dot", 10, 5);
        fs::create_directories(r + "/tree/empty");

        auto put = run(link, "nxfile", {"put", r + "/big.bin", "C:\\big.bin"}, "put");
        ASSERT_EQ(0, put->code) << put->output();
        auto get = run(link, "nxfile", {"get", "C:\\big.bin", r + "/big.back"}, "get");
        ASSERT_EQ(0, get->code) << get->output();
        auto send = run(link, "nxfile", {"sendtree", r + "/tree", "C:\\trees\\t1"}, "send");
        ASSERT_EQ(0, send->code) << send->output();
        auto recv = run(link, "nxfile", {"recvtree", "C:\\trees\\t1", r + "/back"}, "recv");
        ASSERT_EQ(0, recv->code) << recv->output();
        auto list = run(link, "nxfile", {"list", "C:\\trees\\t1\\*"}, "list");
        ASSERT_EQ(0, list->code) << list->output();
        EXPECT_NE(list->output().find(" sub\n"), std::string::npos) << list->output();
        link.waitServersGone();

        EXPECT_EQ(0, system("/usr/bin/cmp", {r + "/big.bin", r + "/big.back"}, r + "/cmp.out"))
            << nxtest::slurp(r + "/cmp.out");
        EXPECT_EQ(0, system("/usr/bin/diff", {"-r", r + "/tree", r + "/back"}, r + "/diff.out"))
            << nxtest::slurp(r + "/diff.out");
        link.relay->stop();
        EXPECT_NE(link.relay->output().find("lost"), std::string::npos);
    }
}

}  // namespace
