// nxflash: the CN's flash from this PC.
//
//   nxflash [--type T] info                     modules, memory, addresses
//   nxflash [--type T] erase [ADDRESS]          one sector, or all without ADDRESS
//   nxflash [--type T] program FILE ADDRESS     a file, its first two bytes last
//   nxflash [--type T] read ADDRESS SIZE FILE   SIZE bytes into FILE
//
// Addresses and sizes are decimal or 0x-hex. The channel type defaults to 7.
// Exit code 0 on success, 1 on a failed request or when the link cannot be
// started (a line on stderr: "error <code>" with its text, and the CN's last
// flash error and its address when the CN reported one), 2 on a usage error.
//
// Never: leave the library attached.
#include "NxTypes.h"
#include "Win32.h"
#include "Files.h"
#include "ToolCommon.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const nxcli::Program kProgram{
    "nxflash",
    "usage: nxflash [--type T] info | erase [ADDRESS] | program FILE ADDRESS\n"
    "       | read ADDRESS SIZE FILE\n",
    "Reads, erases and programs the CN's flash.\n"
    "  info                     the memory modules, the memory amounts, the addresses\n"
    "  erase [ADDRESS]          one sector, or the whole flash without ADDRESS\n"
    "  program FILE ADDRESS     a file at ADDRESS (erased first), its first two bytes last\n"
    "  read ADDRESS SIZE FILE   SIZE bytes into FILE\n"
    "  --type T                 the channel type to the CN (default 7, network)\n"
    "Addresses and sizes are decimal or 0x hexadecimal. A failure prints its code\n"
    "and text and the CN's last flash error with its address on stderr.\n"
    "Exit status: 0, 1 on a failure, 2 for a usage error.\n",
    nxcli::Library::kNxCom, com_vers};

// A number, decimal or 0x hexadecimal, the whole text.
bool num(const std::string& s, u32* out) {
    unsigned long long v = 0;
    if (!nxcli::wholeNumber(s.c_str(), 0, 0xFFFFFFFFull, &v, true)) return false;
    *out = static_cast<u32>(v);
    return true;
}

const char* gCommand = "";

int fail(u32 e) {
    u32 at = 0;
    const u32 cn = KGetFlashLastError(&at);
    return nxcli::failureText(kProgram, "%s: error %u %s; the CN's last flash error %u %s at 0x%08x", gCommand, e,
                              nxtool::systemCodeText(e).c_str(), cn, nxtool::systemCodeText(cn).c_str(), at);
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
        const u32 e = Win::lastError();
        if (f != Win::kInvalidFile) Win::closeFile(f);
        return nxcli::failureText(kProgram, "read: cannot write %s: PC error %u %s", file.c_str(), e,
                                  nxtool::systemCodeText(e).c_str());
    }
    Win::closeFile(f);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    u32 type = 7;
    std::vector<std::string> a;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        if (s == "--type") {
            if (i + 1 >= argc || !nxtool::channelType(argv[i + 1], &type))
                return nxcli::usageError(kProgram, "--type takes a channel type, 0 to 9");
            ++i;
        } else if (s.size() > 1 && s[0] == '-' && a.empty()) {
            return nxcli::usageError(kProgram, "unknown option %s", s.c_str());
        } else {
            a.push_back(s);
        }
    }
    if (a.empty()) return nxcli::usageError(kProgram, "a command is needed");
    const std::string cmd = a[0];
    gCommand = a[0].c_str();
    const bool shape = (cmd == "info" && a.size() == 1) || (cmd == "erase" && a.size() <= 2) ||
                       (cmd == "program" && a.size() == 3) || (cmd == "read" && a.size() == 4);
    if (!shape) return nxcli::usageError(kProgram, "unknown command or wrong arguments: %s", cmd.c_str());
    // Numbers are checked before the link starts.
    u32 n1 = 0, n2 = 0;
    if (cmd == "erase" && a.size() == 2 && !num(a[1], &n1))
        return nxcli::usageError(kProgram, "ADDRESS is a number, not %s", a[1].c_str());
    if (cmd == "program" && !num(a[2], &n1))
        return nxcli::usageError(kProgram, "ADDRESS is a number, not %s", a[2].c_str());
    if (cmd == "read" && (!num(a[1], &n1) || !num(a[2], &n2)))
        return nxcli::usageError(kProgram, "ADDRESS and SIZE are numbers");
    constexpr u32 kMaxReadBytes = 256u << 20;  // far above any flash of the CN, and held in memory
    if (cmd == "read" && n2 > kMaxReadBytes)
        return nxcli::usageError(kProgram, "SIZE is at most %u bytes", kMaxReadBytes);
    return nxtool::runOnBoard(kProgram, type, [&] {
        int rc = 0;
        if (cmd == "info") {
            rc = info();
        } else if (cmd == "erase") {
            if (a.size() == 2) {
                const u32 r = FlashBlockErase(n1);
                rc = r ? fail(r) : 0;
            } else {
                rc = KEraseFlash(1) ? 0 : fail(KGetFlashLastError(nullptr));
            }
        } else if (cmd == "program") {
            const u32 r = KProgramFlash(a[1].c_str(), n1);
            rc = r ? fail(r) : 0;
        } else {
            rc = readTo(n1, n2, a[3]);
        }
        if (rc == 0) std::printf("ok %s\n", cmd.c_str());
        return rc;
    });
}
