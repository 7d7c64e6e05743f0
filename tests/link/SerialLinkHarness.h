// Test-side helpers of the serial end-to-end cases: the CN stand-in on a
// pseudo-terminal linked at the library's $NX_ROOT/dev/COMn (directly, or
// behind the modem stand-in), and nxprobe with the library's environment.
// Processes come from the UDP harness (killed and reaped when a test ends).
#pragma once

#include "UdpHarness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace sert {

struct SerialLink {
    nxtest::ScopedNxEnv& env;
    std::string cnRoot, cnNs, control;
    std::unique_ptr<nxtest::Proc> cn, modem;

    explicit SerialLink(nxtest::ScopedNxEnv& e) : env(e) {
        cnRoot = env.root() + "/cn";
        cnNs = env.ns() + "cn";
        control = cnRoot + "/ctl";
        ::mkdir(cnRoot.c_str(), 0700);
        ::mkdir((env.root() + "/dev").c_str(), 0755);
    }
    ~SerialLink() {
        waitServersGone();
        modem.reset();
        cn.reset();
    }
    void waitServersGone() {
        const u32 t0 = Win::tickCount();
        while (Win::fileExists(env.root() + "/ZoVarozu.pid") && Win::tickCount() - t0 < 60000) Win::sleepMs(20);
    }
    // cnsim's line is linked at `cnLink`.
    bool startCn(const std::string& cnLink, std::vector<std::string> extra = {}) {
        const std::string ready = cnRoot + "/ready";
        std::vector<std::string> a = {"--pty-link", cnLink, "--control", control, "--ready", ready,
                                      "--transcript", cnRoot + "/transcript"};
        a.insert(a.end(), extra.begin(), extra.end());
        cn = std::make_unique<nxtest::Proc>("cnsim", a, cnRoot + "/out",
                                          std::map<std::string, std::string>{{"NX_NS", cnNs}, {"NX_ROOT", cnRoot},
                                                                             {"NX_INI", cnRoot + "/none.ini"}});
        return cn->error() == 0 && nxtest::waitFile(ready);
    }
    // The CN directly on the library's COMn.
    bool start(u32 port, const std::string& ini, std::vector<std::string> extra = {}) {
        env.writeIni("[COM]\n" + ini);
        return startCn(env.root() + "/dev/COM" + std::to_string(port), std::move(extra));
    }
    // The modem stand-in on the library's COMn, relaying to the CN's line.
    bool startModem(u32 port, u32 connectDelayMs) {
        const std::string ready = env.root() + "/modem.ready";
        modem = std::make_unique<nxtest::Proc>(
            "modemsim",
            std::vector<std::string>{"--pty-link", env.root() + "/dev/COM" + std::to_string(port), "--line",
                                     cnRoot + "/line", "--connect-delay", std::to_string(connectDelayMs),
                                     "--ready", ready},
            env.root() + "/modem.out");
        return modem->error() == 0 && nxtest::waitFile(ready);
    }
    std::unique_ptr<nxtest::Proc> probe(std::vector<std::string> args, const std::string& tag) {
        return std::make_unique<nxtest::Proc>(
            "nxprobe", std::move(args), env.root() + "/" + tag + ".out",
            nxtest::binOnPath());
    }
};

struct ChainGuard {
    nxtest::ScopedNxEnv& env;
    ~ChainGuard() {
        EXPECT_FALSE(udpt::killLeftServers(env.root())) << "a server program was left running";
        EXPECT_TRUE(udpt::namespaceGone(env.ns()));
        EXPECT_TRUE(udpt::namespaceGone(env.ns() + "cn"));
    }
};

}  // namespace sert
