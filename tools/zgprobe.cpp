// zgprobe - starts and ends the simulation kit as the engine does and prints
// what it sees: the start-up status, the modules started, the LI_DEBUG and
// LI_FREE_LIST controls, and the kept message texts.
//
// Who runs it: developers and tests, by hand. Options:
//   --fail-module NAME[:STATUS]  make the start of module entry NAME fail
//                                (also the kit's ZEMOKIT_FAIL_MODULE variable)
//   --no-modules                 list the module table and exit
// Never: leave the kit started; exit 0 when start-up failed.
#include "NxCli.h"
#include "ZemoGphVersion.h"
#include "Kit.h"
#include "LiInitialise.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace ZemoKit;

namespace {

const nxcli::Program kProgram{
    "zgprobe", "usage: zgprobe [--fail-module NAME[:STATUS]] [--no-modules]\n",
    "Starts and stops the simulation kit as the engine does and prints the modules\n"
    "started, the debug settings and the message texts; --fail-module makes one\n"
    "module's start fail (with STATUS), --no-modules lists the modules only.\n"
    "Exit status: 0, 2 for a usage error.\n",
    nxcli::Library::kEngine, nullptr, ZemoGph::zemoGphVersionText};

void printControl(const char* name, u32 code) {
    LtData v;
    if (MwControlGet(code, &v) == kLtStatusSuccess && v.type == kLtNat32)
        std::printf("%s: %u\n", name, v.value.nat);
    else
        std::printf("%s: not set\n", name);
}

}  // namespace

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--fail-module" && i + 1 < argc) {
            std::string v = argv[++i];
            LtStatus status = kLtStatusModuleFailed;
            auto colon = v.find(':');
            if (colon != std::string::npos) {
                status = static_cast<LtStatus>(std::strtoul(v.c_str() + colon + 1, nullptr, 10));
                if (status == 0) status = kLtStatusModuleFailed;
                v.resize(colon);
            }
            bool known = false;
            for (const ZemoGph::KitModule& m : ZemoGph::kitModuleTable()) known = known || v == m.name;
            if (!known) return nxcli::usageError(kProgram, "unknown module %s (--no-modules lists them)", v.c_str());
            kitFailModuleStart(v, status);
        } else if (a == "--no-modules") {
            for (const ZemoGph::KitModule& m : ZemoGph::kitModuleTable()) std::printf("%s\n", m.name);
            return 0;
        } else {
            return nxcli::usageError(kProgram, "unknown option %s", argv[i]);
        }
    }

    u32 status = ZemoGph::LiInitialiseOptioned(ZemoGph::DiagnosticHandler, 1);
    std::printf("start-up status: %u\n", status);
    std::vector<std::string> started = kitStartedModules();
    std::printf("modules started: %zu of %zu\n", started.size(), ZemoGph::kitModuleTable().size());
    for (const std::string& m : started) std::printf("  %s\n", m.c_str());
    printControl("LI_DEBUG", LI_CONTROL_DEBUG);
    printControl("LI_FREE_LIST", LI_CONTROL_FREE_LIST_PAGE_SIZE);
    LtData messages;
    bool haveFile = MwControlGet(LI_CONTROL_MESSAGES_FILE, &messages) == kLtStatusSuccess &&
                    !messages.asObject<LtFile>().isNull();
    std::printf("messages file: %s\n", haveFile ? "open" : "none");
    for (u32 n : {1u, 2u, 3u, 5u}) {
        std::string text;
        if (MwTranslateDiagnosticText(n, &text)) {
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            std::printf("message %u: %s\n", n, text.c_str());
        }
    }
    u32 end = ZemoGph::LiTerminate();
    std::printf("terminate status: %u\n", end);
    return status == 0 ? 0 : 1;
}
