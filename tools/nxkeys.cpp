// nxkeys: prints what the library reads from the operator panel: the 16 key
// rows, the key values of the exported queries, the keyboard board type and
// the two analog samples of the keyboard driver.
//
//   nxkeys [--wait MS] [--remove]
//
// It attaches to the library as any program of the control does, so the
// keyboard device is opened at attach: on the NT road "\\.\NxKbd" (installed
// and started from NxKbd.sys of the working directory when it is missing),
// before NT (NX_PRE_NT=1) the memory-key device. --wait (default 100 ms)
// gives the driver's sampling thread time to convert both channels before
// the samples are read. --remove stops and removes the NxKbd service at the
// end (what the library installed). Output, one item a line:
//   rows 00112233445566778899aabbccddeeff
//   key1 0x0011 key2 0x3322 key4 0x0044 ppg 0x40
//   boardtype 11
//   samples 90 165
// Exit code 0, or 1 when no keyboard device could be opened (4142).
//
// Callers: developers and demos with boardsim running in the same NX_NS.
// Never: install anything but through the library's own installation.
#include "ComInternal.h"
#include "NxCli.h"
#include "NxCom3x.h"
#include "Softkey.h"
#include "Win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
const nxcli::Program kProgram{
    "nxkeys", "usage: nxkeys [--wait MS] [--remove]\n",
    "Prints what the library reads from the operator panel: the 16 key rows, the\n"
    "key values, the keyboard board type and the two analog samples, one item a\n"
    "line. It attaches as any program of the control does, so the keyboard driver\n"
    "is installed from NxKbd.sys of the working folder when it is missing.\n"
    "  --wait MS   time for the driver to sample both analog channels (default 100)\n"
    "  --remove    stop and remove the NxKbd service at the end\n"
    "Exit status: 0, 1 when no keyboard device could be opened, 2 for a usage\n"
    "error.\n",
    nxcli::Library::kNxCom, com_vers};
}  // namespace

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    u32 waitMs = 100;
    bool remove = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--wait" && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(argv[++i], &end, 10);
            if (!end || *end || v > 60000) return nxcli::usageError(kProgram, "--wait takes 0 .. 60000 ms");
            waitMs = static_cast<u32>(v);
        } else if (a == "--remove") {
            remove = true;
        } else {
            return nxcli::usageError(kProgram, "unknown option %s", a.c_str());
        }
    }
    // stdout carries the readings; the library's console lines (the driver
    // service messages) go to stderr.
    if (Win::consoleTarget() == Win::ConsoleTarget::kStdout) Win::setConsoleTarget(Win::ConsoleTarget::kStderr);
    if (!NxProcessAttach()) {
        return nxcli::failureText(kProgram, "the library cannot attach");
    }
    int rc = 0;
    if (!kbdDeviceOpen()) {
        const u32 e = InstallSoftKey();
        std::fprintf(stderr, "nxkeys: no keyboard device (%u) \"%s\"\n", e, GetNxComErrorMsg(e));
        rc = kbdDeviceOpen() ? 0 : 1;
    }
    if (rc == 0) {
        Win::sleepMs(waitMs);
        u8 matrix[128];
        GetMatrix(matrix);
        std::printf("rows ");
        for (u32 r = 0; r < kSoftkeyRows; ++r) {
            u8 row = 0;
            for (u32 k = 0; k < 8; ++k) row = static_cast<u8>(row | matrix[8 * r + k] << k);
            std::printf("%02x", row);
        }
        std::printf("\nkey1 0x%04x key2 0x%04x key4 0x%04x ppg 0x%02x\n", GetKeyVal(1), GetKeyVal(2), GetKeyVal(4),
                    ReadPPGKey());
        u8 type = 0;
        if (CheckWinXP() && kbdReadBoardType(&type)) std::printf("boardtype %u\n", type);
        else std::printf("boardtype none\n");
        u16 s[2] = {};
        if (kbdReadAnalogSamples(s)) std::printf("samples %u %u\n", s[0], s[1]);
        else std::printf("samples none\n");
    }
    if (remove && CheckWinXP()) {
        ReleaseSoftKey();
        ManageDriver("NxKbd", KbdDriverLocation[0] ? KbdDriverLocation : "NxKbd.sys", DRIVER_FUNC_REMOVE);
    }
    NxProcessDetach();
    return rc;
}
