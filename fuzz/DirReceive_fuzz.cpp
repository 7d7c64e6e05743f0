// libFuzzer target of a directory receive: the names, attributes and file
// contents the CN sends while the PC copies one of its directories. The input
// is the CN's answers, one per request in order (see fuzzcn::setReplies);
// requests past them get an empty reply. Whatever the CN names, the copy must
// end, write nothing outside the destination folder, and give every packet
// back; the destination is emptied for the next input.
#include "Files.h"
#include "SrvFt.h"
#include "support/ScriptedCn.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

const char* const kDestination = "C:\\recv";

// The names in a folder, and in the folder above it.
std::set<std::string> around(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const fs::path& d : {dir, dir.parent_path()})
        for (const auto& e : fs::directory_iterator(d, ec)) names.insert(e.path().string());
    return names;
}

struct Rig {
    fs::path destination;
    Rig() {
        fuzzcn::start("dirrecv");
        gProc.PRam->hPortRemoteFileSystem = kNoChannel;
        if (InstallRemoteFileSystem() != 0) std::abort();
        setRemoteFsTimeoutMs(1000);
        destination = Win::hostPath(kDestination);
        std::error_code ec;
        fs::create_directories(destination, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static Rig rig;
    if (size > 16384) return 0;
    fuzzcn::setReplies(data, size);
    const std::set<std::string> before = around(rig.destination.parent_path());
    HostDirectoryReceive("C:\\cn\\src\\", kDestination, 0);
    fuzzcn::checkPoolWhole();
    // Nothing new beside the destination or in the folder above.
    if (around(rig.destination.parent_path()) != before) std::abort();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(rig.destination, ec)) fs::remove_all(e.path(), ec);
    return 0;
}
