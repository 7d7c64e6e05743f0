// The UDP road of the link benchmarks, set up once per benchmark program: the
// CN stand-in (cnsim) and a raw UDP echo (udprelay --echo) as processes of
// their own, each in a namespace and root of its own, and this process
// attached to the library over channel type 7 (which starts ZoVarozu.exe from
// the bin folder). tearDown ends every process it started and removes the
// root and the namespaces' files in /dev/shm, so nothing is left behind.
//
// Callers: Udp_bench, RemMem_bench, RemoteRead_bench (once per run).
#pragma once

#include "BenchProcs.h"
#include "ComInternal.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nxbench {

struct UdpRoad {
    std::string bin, root, ns;
    Win::Process cn, echo;
    u16 echoPort = 0;

    // prefix names the namespace and the root folder ("/tmp/nx<prefix>XXXXXX").
    bool setUp(const std::string& prefix) {
        if (!selfBinDir(&bin)) return false;
        std::string tmpl = "/tmp/nx" + prefix + "XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) return false;
        root = tmpl;
        ns = prefix + std::to_string(::getpid());
        const u16 lib = freePort(SOCK_DGRAM), cnPort = freePort(SOCK_DGRAM);
        ::mkdir((root + "/cn").c_str(), 0700);
        ::setenv("NX_NS", (ns + "cn").c_str(), 1);
        ::setenv("NX_ROOT", (root + "/cn").c_str(), 1);
        ::setenv("NX_INI", (root + "/cn/none.ini").c_str(), 1);
        Win::spawnProcess(bin + "/cnsim",
                          {"cnsim", "--local-port", std::to_string(cnPort), "--peer-port", std::to_string(lib),
                           "--ready", root + "/cn/ready"},
                          &cn);
        Win::spawnProcess(bin + "/udprelay", {"udprelay", "--echo", "0", "--ready", root + "/echo.ready"}, &echo);
        if (!waitFile(root + "/cn/ready") || !waitFile(root + "/echo.ready")) return false;
        FILE* f = std::fopen((root + "/echo.ready").c_str(), "r");
        unsigned port = 0;
        const bool read = f != nullptr && std::fscanf(f, "%u", &port) == 1;
        if (f) std::fclose(f);
        if (!read) return false;
        echoPort = static_cast<u16>(port);
        ::setenv("NX_NS", ns.c_str(), 1);
        ::setenv("NX_ROOT", root.c_str(), 1);
        ::setenv("NX_INI", (root + "/nxcom.ini").c_str(), 1);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (bin + ":" + (path ? path : "")).c_str(), 1);
        writeText(root + "/nxcom.ini", "[COM]\nIPAddr=127.0.0.1\nNETLOCALPORT=" + std::to_string(lib) +
                                           "\nNETREMOTEPORT=" + std::to_string(cnPort) + "\n");
        return NxProcessAttach() && init_board(nullptr, 7) == 0;
    }

    // A UDP socket connected to the echo, or -1.
    int echoSocket() const {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(echoPort);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }

    // The pid of the channel server this road started (0 when not found).
    int channelServerPid() const {
        int pid = 0;
        if (FILE* f = std::fopen((root + "/ZoVarozu.pid").c_str(), "r")) {
            if (std::fscanf(f, "%d", &pid) != 1) pid = 0;
            std::fclose(f);
        }
        return pid;
    }

    void tearDown() {
        exit_board();
        NxProcessDetach();
        // The channel server closes its channels with the CN and ends.
        for (int i = 0; i < 600 && Win::fileExists(root + "/ZoVarozu.pid"); ++i) Win::sleepMs(20);
        for (Win::Process* p : {&cn, &echo}) {
            if (p->pid > 0) {
                ::kill(p->pid, SIGTERM);
                int code = 0;
                if (Win::waitProcess(*p, 5000, &code) != Win::kWaitObject0) Win::killProcess(*p);
            }
        }
        if (!root.empty()) std::system(("rm -rf " + root).c_str());
        removeNamespaceFiles(ns);
    }
};

}  // namespace nxbench
