/* The library's result codes: 0 is success, every failure one of the codes
 * below (4097 to 4227). One named constant per code, so no module writes a
 * bare number; the names follow the code's own text (misspellings kept).
 * 4190 (a packet handle that is null or not a packet of the pool) has no text.
 *
 * Used by every module of the library and by its tests, and by C and C++
 * programs built against the library; never renumber. The one list is
 * NX_ERROR_CODES: C++ gets constexpr std::uint32_t constants, C an enum of
 * the same names and values.
 */
#ifndef NXERRORS_H
#define NXERRORS_H

/* X(name, code) for every code, with the code's text beside it. */
#define NX_ERROR_CODES(X) \
    X(kErrSuccess, 0) /* "Task accomplished successfully" */ \
    X(kErrInvalidNumInt, 4097) /* "invalid num int" */ \
    X(kErrNotInizializedResource, 4098) /* "not inizialized resource" */ \
    X(kErrNotPresentPort, 4099) /* "not present port" */ \
    X(kErrResNotFound, 4100) /* "res not found" */ \
    X(kErrInvalidResourceType, 4101) /* "invalid resource type" */ \
    X(kErrTimeoutExpired, 4102) /* "timeout expired" */ \
    X(kErrComGenError, 4103) /* "com gen error" */ \
    X(kErrConnectionDenied, 4104) /* "connection denied" */ \
    X(kErrInvalidResourceOffset, 4105) /* "invalid resource offset" */ \
    X(kErrExpectedDefinitionSymbol, 4106) /* "expected definition symbol" */ \
    X(kErrTooManyDefinedResource, 4107) /* "too many defined resource" */ \
    X(kErrResourceAlreadyDefined, 4108) /* "resource already defined" */ \
    X(kErrInsufficientSharedSpace, 4109) /* "insufficient shared space" */ \
    X(kErrInsufficientRamSpace, 4110) /* "insufficient ram space" */ \
    X(kErrInvalidAccessType, 4111) /* "invalid access type" */ \
    X(kErrInvalidSharedRead, 4112) /* "invalid shared read" */ \
    X(kErrInvalidSharedWrite, 4113) /* "invalid shared write" */ \
    X(kErrDifferentDefcnSelected, 4114) /* "different defcn selected" */ \
    X(kErrDefcnFileNotPresent, 4115) /* "defcn file not present" */ \
    X(kErrRedirTabNotPresent, 4116) /* "redir tab not present" */ \
    X(kErrIncorrectCloseSection, 4117) /* "incorrect close section" */ \
    X(kErrFunctionNotImplemented, 4118) /* "function not implemented" */ \
    X(kErrInstallLptserverError, 4119) /* "install lptserver error" */ \
    X(kErrAmbiguousPathDefinition, 4120) /* "ambiguous path definition" */ \
    X(kErrTooManyRetainDefinition, 4121) /* "too many retain definition" */ \
    X(kErrIncompleteIoRing, 4138) /* "incomplete io ring" */ \
    X(kErrDefinitionTooLong, 4139) /* "definition too long" */ \
    X(kErrIoNotPresent, 4140) /* "io not present" */ \
    X(kErrFormatSharedDriveError, 4141) /* "format shared drive error" */ \
    X(kErrInitLrbError, 4142) /* "init lrb error" */ \
    X(kErrFastLinkNak, 4143) /* "fast link nak" */ \
    X(kErrInvalidChecksumDefinition, 4144) /* "invalid checksum definition" */ \
    X(kErrInvalidRetainDefinition, 4145) /* "invalid retain definition" */ \
    X(kErrRemoteDefcnFileNotPresent, 4146) /* "remote defcn file not present" */ \
    X(kErrDefcnReadFileError, 4147) /* "defcn read file error" */ \
    X(kErrInvalidVirtualSharedId, 4148) /* "invalid virtual shared id" */ \
    X(kErrInstallKrasServerError, 4149) /* "install kras server error" */ \
    X(kErrInvalidRemoteChannel, 4150) /* "invalid remote channel" */ \
    X(kErrFastLinkFrameChecksumError, 4151) /* "fast link,frame checksum error" */ \
    X(kErrInstallFileTransferServerError, 4152) /* "install file transfer server error" */ \
    X(kErrInstallProgramFlashServerError, 4153) /* "install program flash server error" */ \
    X(kErrInvalidPeFormat, 4154) /* "invalid pe format" */ \
    X(kErrOpenFileError, 4155) /* "open file error" */ \
    X(kErrCloseFileError, 4156) /* "close file error" */ \
    X(kErrReadFileError, 4157) /* "read file error" */ \
    X(kErrWriteFileError, 4158) /* "write file error" */ \
    X(kErrUndefineSymbol, 4159) /* "undefine symbol" */ \
    X(kErrDuplicatedSymbol, 4160) /* "duplicated symbol" */ \
    X(kErrReservedSymbol, 4161) /* "reserved symbol" */ \
    X(kErrInvalidPortNumber, 4176) /* "invalid port number" */ \
    X(kErrInvalidPacketLength, 4177) /* "invalid packet length" */ \
    X(kErrEmptyQueue, 4178) /* "empty queue" */ \
    X(kErrInvalidDataLength, 4179) /* "invalid data length" */ \
    X(kErrEmptyPacket, 4180) /* "empty packet" */ \
    X(kErrInvalidRemoteCommand, 4181) /* "invalid remote command" */ \
    X(kErrPortAlreadyUsed, 4182) /* "port already used" */ \
    X(kErrPortNotReady, 4183) /* "port not ready" */ \
    X(kErrPacketOverflow, 4184) /* "packet overflow" */ \
    X(kErrOutOfQueueSpace, 4185) /* "out of queue space" */ \
    X(kErrTooManyPortRequest, 4186) /* "too many port request" */ \
    X(kErrRequestChannelClosure, 4187) /* "request channel closure" */ \
    X(kErrRequestPending, 4188) /* "request pending" */ \
    X(kErrInvalidData, 4189) /* "invalid data" */ \
    X(kErrNullPacket, 4190) /* no text */ \
    X(kErrIoGenError, 4192) /* "io gen error" */ \
    X(kErrIoRingNotPresent, 4193) /* "io ring not present" */ \
    X(kErrDatalinkChannelResyncronized, 4208) /* "datalink channel resyncronized" */ \
    X(kErrInitDatalinkChannelError, 4209) /* "init datalink channel error" */ \
    X(kErrResetDatalinkChannelError, 4210) /* "reset datalink channel error" */ \
    X(kErrOpenDatalinkChannelError, 4211) /* "open datalink channel error" */ \
    X(kErrCloseDatalinkChannelError, 4212) /* "close datalink channel error" */ \
    X(kErrCtrlDatalinkChannelError, 4213) /* "ctrl datalink channel error" */ \
    X(kErrReadDatalinkChannelError, 4214) /* "read datalink channel error" */ \
    X(kErrWriteDatalinkChannelError, 4215) /* "write datalink channel error" */ \
    X(kErrZoVarozuNotFound, 4224) /* "ZoVarozu not found" */ \
    X(kErrRavAvadNotFound, 4226) /* "RavAvad not found" */ \
    X(kErrZoVarozuTimeout, 4227) /* "ZoVarozu timeout" */
#ifdef __cplusplus

#include <cstdint>

#define NX_ERROR_CONSTANT(name, code) constexpr std::uint32_t name = code;
NX_ERROR_CODES(NX_ERROR_CONSTANT)
#undef NX_ERROR_CONSTANT

// Every code that has a text, in the order of the library's error table.
constexpr std::uint32_t kErrCodesWithText[] = {
    4097, 4098, 4099, 4100, 4101, 4102, 4103, 4104,
    4105, 4106, 4107, 4108, 4109, 4110, 4111, 4112,
    4113, 4114, 4115, 4116, 4117, 4118, 4119, 4120,
    4121, 4138, 4139, 4140, 4141, 4142, 4143, 4144,
    4145, 4146, 4147, 4148, 4149, 4150, 4151, 4152,
    4153, 4154, 4155, 4156, 4157, 4158, 4159, 4160,
    4161, 4176, 4177, 4178, 4179, 4180, 4181, 4182,
    4183, 4184, 4185, 4186, 4187, 4188, 4189, 4192,
    4193, 4208, 4209, 4210, 4211, 4212, 4213, 4214,
    4215, 4224, 4226, 4227,
};
static_assert(sizeof(kErrCodesWithText) / sizeof(kErrCodesWithText[0]) == 76);

#else /* C */

#define NX_ERROR_ENUMERATOR(name, code) name = code,
enum NxErrorCode { NX_ERROR_CODES(NX_ERROR_ENUMERATOR) };
#undef NX_ERROR_ENUMERATOR

#endif /* __cplusplus */
#endif /* NXERRORS_H */
