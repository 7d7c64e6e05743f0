// LiInitialise.cpp - the engine's kit start-up and shut-down (module routines
// LiInitialiseOptioned, LiTerminate, DiagnosticHandler).
//
// Who calls it: MWEngine's constructor and release path, once each per
// engine; the probe and the tests. Runs on the thread that builds and
// disposes the engine, outside the view lock.
// Never: go on installing modules after one failed to start; return success
// for a failed step it checks; let a missing messages file stop start-up.
#include "LiInitialise.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace ZemoGph {

using namespace ZemoKit;

namespace {

const KitModule kModules[] = {
    {MwEntryMemory, "MwEntryMemory"},
    {MwEntryDriver, "MwEntryDriver"},
    {MwEntryView, "MwEntryView"},
    {MwEntryGeometry, "MwEntryGeometry"},
    {MwEntryTransforms, "MwEntryTransforms"},
    {MwEntryShader, "MwEntryShader"},
    {MwEntryDriverLwi, "MwEntryDriverLwi"},
    {MwEntryDriverBmp, "MwEntryDriverBmp"},
    {MwEntryDriverPng, "MwEntryDriverPng"},
    {MwEntryDriverTga, "MwEntryDriverTga"},
    {MwEntryDriverTif, "MwEntryDriverTif"},
    {MwEntryDriverJPG, "MwEntryDriverJPG"},
    {LiEntryMachineWorks, "LiEntryMachineWorks"},
    {LiEntryRender, "LiEntryRender"},
    {LiEntryRenderOpenGL, "LiEntryRenderOpenGL"},
    {LiEntryMachineWorksBRep, "LiEntryMachineWorksBRep"},
    {LiEntryMWProfileOperations, "LiEntryMWProfileOperations"},
    {LiEntryMachineWorksClash, "LiEntryMachineWorksClash"},
    {LiEntryMachineWorksGouge, "LiEntryMachineWorksGouge"},
    {LiEntryMWPickingOperations, "LiEntryMWPickingOperations"},
    {LiEntryVisicut, "LiEntryVisicut"},
    {LiEntryVisicut5Axis, "LiEntryVisicut5Axis"},
    {LiEntryVisicutKinematics, "LiEntryVisicutKinematics"},
    {LiEntrySolidOperations, "LiEntrySolidOperations"},
    {LiEntryMWSolidClosing, "LiEntryMWSolidClosing"},
    {LiEntrySamplecutBase, "LiEntrySamplecutBase"},
    {LiEntryMWUtilities, "LiEntryMWUtilities"},
};
static_assert(std::size(kModules) == 27);

std::mutex gNotifierMutex;
StartupNotifier gNotifier;

void notify(std::string_view caption, std::string_view text) {
    StartupNotifier n;
    {
        std::lock_guard<std::mutex> g(gNotifierMutex);
        n = gNotifier;
    }
    if (n) {
        n(caption, text);
        return;
    }
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(),
                 static_cast<int>(text.size()), text.data());
}

// Step 4 and 5: an environment value, when set, as a natural-number control.
void controlFromEnvironment(const char* variable, u32 control) {
    const char* value = std::getenv(variable);
    if (!value) return;  // the kit's default stays
    MwControlSet(control, LtData::ofNat32(static_cast<u32>(envDecimal(value))));
}

}  // namespace

std::span<const KitModule> kitModuleTable() { return kModules; }

void setStartupNotifier(StartupNotifier notifier) {
    std::lock_guard<std::mutex> g(gNotifierMutex);
    gNotifier = std::move(notifier);
}

i32 envDecimal(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    i64 v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > static_cast<i64>(INT_MAX) + 1) v = static_cast<i64>(INT_MAX) + 1;  // saturate
    }
    if (negative) return v > INT_MAX ? INT_MIN : static_cast<i32>(-v);
    return v > INT_MAX ? INT_MAX : static_cast<i32>(v);
}

u32 LiInitialiseOptioned(DiagnosticHandlerFn handler, u32 driverMode) {
    // 1. Initialise the kit.
    if (LtStatus s = MwSystemInitialise()) return s;

    // 2. The messages file: its stream goes to the messages control, and the
    // kit keeps its texts. A missing file leaves both out.
    LtFile messages = MwFileOpen(kDiagMessagesFile, kMwFileRead);
    if (messages) {
        MwControlSet(LI_CONTROL_MESSAGES_FILE, LtData::ofObject(messages));
        MwTranslateDiagnosticInitialise(kDiagMessagesFile);
    }

    // 3. The diagnostic handler.
    if (handler) MwCallBackSet(LI_CALL_DIAGNOSTIC, handler);

    // 4, 5. Debug level and free-list page size from the environment.
    controlFromEnvironment("LI_DEBUG", LI_CONTROL_DEBUG);
    controlFromEnvironment("LI_FREE_LIST", LI_CONTROL_FREE_LIST_PAGE_SIZE);

    // 6. Start the core; a failure here shows nothing.
    if (LtStatus s = MwSystemStart()) return s;

    // 7. Install and start each module in turn.
    for (std::size_t i = 0; i < std::size(kModules); ++i) {
        const KitModule& m = kModules[i];
        MwInstallModule(m.entry);
        if (LtStatus s = MwSystemStart()) {
            std::string text = "The kit module " + std::string(m.name) + " failed to start (status " +
                               std::to_string(s) + ").";
            notify(kStartupErrorCaption, text);
            return s;
        }
        if (m.entry == MwEntryDriver) MwControlSet(LI_CONTROL_DRIVER_MODE, LtData::ofBitfield(driverMode));
    }

    // 8. The handler once more, now that every module is there.
    if (handler) MwCallBackSet(LI_CALL_DIAGNOSTIC, handler);
    return 0;
}

u32 LiTerminate() {
    // 1. Close the messages file held by its control.
    LtData value;
    if (MwControlGet(LI_CONTROL_MESSAGES_FILE, &value) == kLtStatusSuccess) {
        LtFile stream = value.asObject<LtFile>();
        if (stream) {
            MwFileClose(stream);
            MwControlSet(LI_CONTROL_MESSAGES_FILE, LtData::ofObject(LtFile{}));
        }
    }
    // 2. Release the kept texts.
    MwTranslateDiagnosticTerminate();
    // 3. End the kit.
    return MwSystemTerminate();
}

void DiagnosticHandler(u32, u32, u32, u32, LtData*) {}

}  // namespace ZemoGph
