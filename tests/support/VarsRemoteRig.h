// The rig of the remote-definition and remote-variable tests: cnsim holding a
// definition file as its text and area 0, its definition folder on its file
// system, a local definition folder (SYS/DEFCN), and nxreg runs as separate
// processes over UDP (optionally through udprelay), each run to its end with
// the channel server and the namespace gone before the next.
#pragma once

#include "NxErrors.h"
#include "UdpHarness.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <cstdlib>

namespace vrt {

namespace fs = std::filesystem;

constexpr const char* kDefs =
    "// Variables of the CN for the remote tests.\n"
    "typedef struct { dword a; double b; } PAIR;\n"
    "dword D[2000];\n"
    "word W[4];\n"
    "double R[2];\n"
    "string txt[16];\n"
    "PAIR pr;\n";
constexpr const char* kOtherDefs = "dword D[2000];\nword W[8];\n";

inline void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    f << text;
}

struct Result {
    int code = -1;
    std::string out;
    // The code of "nxreg: init_board: error CODE", 0 when there is none.
    u32 initError() const {
        const std::string mark = "init_board: error ";
        const size_t at = out.find(mark);
        return at == std::string::npos ? 0 : static_cast<u32>(std::strtoul(out.c_str() + at + mark.size(), nullptr, 10));
    }
};

struct Rig {
    nxtest::ScopedNxEnv env;
    std::unique_ptr<udpt::CnLink> link;
    std::string cnFolder, localFolder, localFile;
    u32 runs = 0;

    explicit Rig(const char* tag) : env(tag) {
        cnFolder = env.root() + "/cn/cnfs/C/DEFCN";
        localFolder = env.root() + "/defcn";
        localFile = localFolder + "/defcn.def";
        writeText(cnFolder + "/defcn.def", kDefs);
        writeText(cnFolder + "/defcn_more.txt", "a second definition file\n");
        writeText(cnFolder + "/notes.txt", "not a definition file\n");
        fs::create_directories(localFolder);
    }
    ~Rig() {
        link.reset();
        EXPECT_FALSE(udpt::killLeftServers(env.root())) << "a server program was left running";
        EXPECT_TRUE(udpt::namespaceGone(env.ns()));
        EXPECT_TRUE(udpt::namespaceGone(env.ns() + "cn"));
    }
    // Starts cnsim with its definition file; comIni goes into section COM.
    bool start(const std::string& comIni = "", std::vector<std::string> relayArgs = {},
               std::vector<std::string> cnArgs = {}) {
        link = std::make_unique<udpt::CnLink>(env);
        cnArgs.insert(cnArgs.end(), {"--defcn", cnFolder + "/defcn.def"});
        return link->start(cnArgs, comIni + "[SYS]\nDEFCN=C:\\defcn\n", relayArgs);
    }
    std::string cn(const std::string& cmd) { return udpt::cnCommand(link->control, cmd); }
    // New settings for the next run (a rig started without a relay).
    void setIni(const std::string& comIni) {
        env.writeIni("[COM]\nIPAddr=127.0.0.1\nNETLOCALPORT=" + std::to_string(link->libPort) +
                     "\nNETREMOTEPORT=" + std::to_string(link->cnPort) + "\n" + comIni +
                     "[SYS]\nDEFCN=C:\\defcn\n");
    }
    Result nxreg(std::vector<std::string> args, const std::string& file = "") {
        args.insert(args.begin(), {"-d", file.empty() ? localFile : file, "--channel", "NETWORK"});
        nxtest::Proc p("nxreg", args, env.root() + "/nxreg" + std::to_string(++runs) + ".out",
                     nxtest::binOnPath());
        Result r;
        r.code = p.wait(120000);
        r.out = p.output();
        link->waitServersGone();
        udpt::namespaceGone(env.ns());
        return r;
    }
};

}  // namespace vrt
