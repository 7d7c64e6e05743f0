// The library's error table: the one place that gives each result code its
// text, and the set of codes after which an application should end. Every
// other module names codes by the constants of NxErrors.h; their texts live
// only here.
//
// Callers: applications and the control's user interface (GetNxComErrorMsg,
// GetNxComExitError: on any failure, from any thread), nxerr, the tests.
// Read-only tables: no lock, no state.
// Never: return a null or a changing text; change a text (misspellings are
// the system's own and programs compare them); add a row for 4190.
#include "RegTable.h"

#include "Edge.h"
namespace {

struct ErrorRow {
    i32 iErrCode;
    const char* pszErrString;
};

// ErrorList: in the system's order, ended by a row with code 0.
constexpr ErrorRow ErrorList[] = {
    {4097, "invalid num int"},
    {4098, "not inizialized resource"},
    {4099, "not present port"},
    {4100, "res not found"},
    {4101, "invalid resource type"},
    {4102, "timeout expired"},
    {4103, "com gen error"},
    {4104, "connection denied"},
    {4105, "invalid resource offset"},
    {4106, "expected definition symbol"},
    {4107, "too many defined resource"},
    {4108, "resource already defined"},
    {4109, "insufficient shared space"},
    {4110, "insufficient ram space"},
    {4111, "invalid access type"},
    {4112, "invalid shared read"},
    {4113, "invalid shared write"},
    {4114, "different defcn selected"},
    {4115, "defcn file not present"},
    {4116, "redir tab not present"},
    {4117, "incorrect close section"},
    {4118, "function not implemented"},
    {4119, "install lptserver error"},
    {4120, "ambiguous path definition"},
    {4121, "too many retain definition"},
    {4138, "incomplete io ring"},
    {4139, "definition too long"},
    {4140, "io not present"},
    {4141, "format shared drive error"},
    {4142, "init lrb error"},
    {4143, "fast link nak"},
    {4144, "invalid checksum definition"},
    {4145, "invalid retain definition"},
    {4146, "remote defcn file not present"},
    {4147, "defcn read file error"},
    {4148, "invalid virtual shared id"},
    {4149, "install kras server error"},
    {4150, "invalid remote channel"},
    {4151, "fast link,frame checksum error"},
    {4152, "install file transfer server error"},
    {4153, "install program flash server error"},
    {4154, "invalid pe format"},
    {4155, "open file error"},
    {4156, "close file error"},
    {4157, "read file error"},
    {4158, "write file error"},
    {4159, "undefine symbol"},
    {4160, "duplicated symbol"},
    {4161, "reserved symbol"},
    {4176, "invalid port number"},
    {4177, "invalid packet length"},
    {4178, "empty queue"},
    {4179, "invalid data length"},
    {4180, "empty packet"},
    {4181, "invalid remote command"},
    {4182, "port already used"},
    {4183, "port not ready"},
    {4184, "packet overflow"},
    {4185, "out of queue space"},
    {4186, "too many port request"},
    {4187, "request channel closure"},
    {4188, "request pending"},
    {4189, "invalid data"},
    {4192, "io gen error"},
    {4193, "io ring not present"},
    {4208, "datalink channel resyncronized"},
    {4209, "init datalink channel error"},
    {4210, "reset datalink channel error"},
    {4211, "open datalink channel error"},
    {4212, "close datalink channel error"},
    {4213, "ctrl datalink channel error"},
    {4214, "read datalink channel error"},
    {4215, "write datalink channel error"},
    {4224, "ZoVarozu not found"},
    {4226, "RavAvad not found"},
    {4227, "ZoVarozu timeout"},
    {0, nullptr},
};
constexpr u32 kErrorRows = sizeof(ErrorList) / sizeof(ErrorList[0]) - 1;
static_assert(kErrorRows == 76);

// The table and the constants of NxErrors.h list the same codes in the same
// order, so no code has a constant without a text or a text without a code.
constexpr bool tableMatchesConstants() {
    if (sizeof(kErrCodesWithText) / sizeof(kErrCodesWithText[0]) != kErrorRows) return false;
    for (u32 i = 0; i < kErrorRows; ++i)
        if (static_cast<u32>(ErrorList[i].iErrCode) != kErrCodesWithText[i]) return false;
    return true;
}
static_assert(tableMatchesConstants());

// The codes after which an application should end.
constexpr u32 kFatalCodes[] = {
    kErrTimeoutExpired,           kErrInsufficientSharedSpace,   kErrInsufficientRamSpace,
    kErrInvalidSharedRead,        kErrInvalidSharedWrite,        kErrInstallLptserverError,
    kErrIoNotPresent,             kErrInitLrbError,              kErrFastLinkNak,
    kErrInstallKrasServerError,   kErrInvalidRemoteChannel,      kErrInvalidPacketLength,
    kErrInvalidDataLength,        kErrInvalidRemoteCommand,      kErrPortNotReady,
    kErrInitDatalinkChannelError, kErrResetDatalinkChannelError, kErrOpenDatalinkChannelError,
    kErrCloseDatalinkChannelError, kErrCtrlDatalinkChannelError, kErrReadDatalinkChannelError,
    kErrWriteDatalinkChannelError, kErrZoVarozuNotFound,         kErrRavAvadNotFound,
};
static_assert(sizeof(kFatalCodes) / sizeof(kFatalCodes[0]) == 24);

constexpr const char kSuccessText[] = "Task accomplished successfully";
constexpr const char kUnknownText[] = "<Unknown> - Please report to technical assistance";

}  // namespace

NXAPI const char* GetNxComErrorMsg(uint32_t code) {
    return edgeValue(nullptr, [&]() -> const char* {
        if (code == kErrSuccess) return kSuccessText;
        for (u32 i = 0; i < kErrorRows; ++i)
            if (static_cast<u32>(ErrorList[i].iErrCode) == code) return ErrorList[i].pszErrString;
        return kUnknownText;
    });
}

NXAPI uint32_t GetNxComExitError(uint32_t code) {
    return edgeCode([&]() -> uint32_t {
        for (u32 fatal : kFatalCodes)
            if (fatal == code) return 1;
        return 0;
    });
}

u32 errorTableRows() { return kErrorRows; }
u32 errorTableCode(u32 row) { return row < kErrorRows ? static_cast<u32>(ErrorList[row].iErrCode) : 0; }

#define NX_EXP_CALL(name, bytes) NX_EXPORT_CALL(name, bytes),
#define NX_EXP_ALIAS(name, bytes, target) NX_EXPORT_ALIAS(name, bytes, target),
const ExportName kErrExports[] = {NX_ERR_EXPORTS(NX_EXP_CALL, NX_EXP_ALIAS)};
#undef NX_EXP_CALL
#undef NX_EXP_ALIAS
const u32 kErrExportCount = sizeof(kErrExports) / sizeof(kErrExports[0]);
