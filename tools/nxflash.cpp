// nxflash: the CN's flash from this PC.
//
//   nxflash [--type T] info                     modules, memory, addresses
//   nxflash [--type T] erase [ADDRESS]          one sector, or all without ADDRESS
//   nxflash [--type T] program FILE ADDRESS     a file, its first two bytes last
//   nxflash [--type T] read ADDRESS SIZE FILE   SIZE bytes into FILE
//
// Addresses and sizes are decimal or 0x-hex. The channel type defaults to 7.
// Exit code 0 on success, 1 on a failed request ("error <code>", with the
// CN's last flash error and its address when the CN reported one), 2 when the
// link cannot be started, 64 on a usage error.
//
// Never: leave the library attached.
#include "NxTypes.h"
#include "Win32.h"
#include "Files.h"
#include "ToolCommon.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void usage() {
    std::fputs("usage: nxflash [--type T] info | erase [ADDRESS] | program FILE ADDRESS\n"
               "       | read ADDRESS SIZE FILE\n",
               stderr);
}

u32 num(const std::string& s) { return static_cast<u32>(std::strtoul(s.c_str(), nullptr, 0)); }

int fail(u32 e) {
    u32 at = 0;
    const u32 cn = KGetFlashLastError(&at);
    std::printf("error %u cn_error %u cn_address 0x%08x\n", e, cn, at);
    return 1;
}

int info() {
    if (!KBootPrgConfig()) return fail(KGetFlashLastError(nullptr));
    KB_SIMMData m{};
    for (u32 i = 0; i < 4; ++i) {
        if (!KGetSIMMInfoEx(i, &m)) break;
        std::printf("module %u start 0x%08x end 0x%08x kb %u type %u sector %u\n", i, m.lpwStartAddr,
                    m.lpwEndAddr, m.iKb, m.mt, m.ulSectorSize);
    }
    u32 ram = 0, flash = 0, uiLen = 0;
    KGetMemoryAmount(&ram, &flash);
    std::printf("ram_kb %u flash_kb %u\n", ram, flash);
    std::printf("bios_ext 0x%08x\nloader 0x%08x\n", KGetBiosExtFlashAddress(), KGetLoaderFlashAddress());
    const u32 ui = KGetUIFlashAddress(&uiLen);
    std::printf("ui 0x%08x length %u\n", ui, uiLen);
    return 0;
}

int readTo(u32 address, u32 size, const std::string& file) {
    std::vector<u8> buf(size);
    const u32 e = KReadFlashMemory(address, buf.data(), size);
    if (e != 0) return fail(e);
    const Win::FileHandle f = Win::createFile(Win::hostPath(file), Win::kGenericWrite, Win::kCreateAlways, 0);
    u32 w = 0;
    if (f == Win::kInvalidFile || !Win::writeFile(f, buf.data(), size, &w) || w != size) {
        std::printf("error file %u\n", Win::lastError());
        if (f != Win::kInvalidFile) Win::closeFile(f);
        return 1;
    }
    Win::closeFile(f);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    u32 type = 7;
    std::vector<std::string> a;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        if (s == "--type" && i + 1 < argc) type = num(argv[++i]);
        else a.push_back(s);
    }
    if (a.empty()) return usage(), 64;
    const std::string cmd = a[0];
    const bool shape = (cmd == "info" && a.size() == 1) || (cmd == "erase" && a.size() <= 2) ||
                       (cmd == "program" && a.size() == 3) || (cmd == "read" && a.size() == 4);
    if (!shape) return usage(), 64;
    return nxtool::runOnBoard("nxflash", type, [&] {
        int rc = 0;
        if (cmd == "info") {
            rc = info();
        } else if (cmd == "erase") {
            if (a.size() == 2) {
                const u32 r = FlashBlockErase(num(a[1]));
                rc = r ? fail(r) : 0;
            } else {
                rc = KEraseFlash(1) ? 0 : fail(KGetFlashLastError(nullptr));
            }
        } else if (cmd == "program") {
            const u32 r = KProgramFlash(a[1].c_str(), num(a[2]));
            rc = r ? fail(r) : 0;
        } else {
            rc = readTo(num(a[1]), num(a[2]), a[3]);
        }
        if (rc == 0) std::printf("ok %s\n", cmd.c_str());
        return rc;
    });
}
