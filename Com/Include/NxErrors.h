// The library's result codes: 0 is success, every failure one of the codes
// below (4097 to 4227). One named constant per code, so no module writes a
// bare number; the names follow the code's own text (misspellings kept).
// 4190 (a packet handle that is null or not a packet of the pool) has no text.
//
// Used by every module of the library and by its tests; never renumber.
#pragma once

#include <cstdint>

constexpr std::uint32_t kErrSuccess = 0;
constexpr std::uint32_t kErrInvalidNumInt = 4097;  // "invalid num int"
constexpr std::uint32_t kErrNotInizializedResource = 4098;  // "not inizialized resource"
constexpr std::uint32_t kErrNotPresentPort = 4099;  // "not present port"
constexpr std::uint32_t kErrResNotFound = 4100;  // "res not found"
constexpr std::uint32_t kErrInvalidResourceType = 4101;  // "invalid resource type"
constexpr std::uint32_t kErrTimeoutExpired = 4102;  // "timeout expired"
constexpr std::uint32_t kErrComGenError = 4103;  // "com gen error"
constexpr std::uint32_t kErrConnectionDenied = 4104;  // "connection denied"
constexpr std::uint32_t kErrInvalidResourceOffset = 4105;  // "invalid resource offset"
constexpr std::uint32_t kErrExpectedDefinitionSymbol = 4106;  // "expected definition symbol"
constexpr std::uint32_t kErrTooManyDefinedResource = 4107;  // "too many defined resource"
constexpr std::uint32_t kErrResourceAlreadyDefined = 4108;  // "resource already defined"
constexpr std::uint32_t kErrInsufficientSharedSpace = 4109;  // "insufficient shared space"
constexpr std::uint32_t kErrInsufficientRamSpace = 4110;  // "insufficient ram space"
constexpr std::uint32_t kErrInvalidAccessType = 4111;  // "invalid access type"
constexpr std::uint32_t kErrInvalidSharedRead = 4112;  // "invalid shared read"
constexpr std::uint32_t kErrInvalidSharedWrite = 4113;  // "invalid shared write"
constexpr std::uint32_t kErrDifferentDefcnSelected = 4114;  // "different defcn selected"
constexpr std::uint32_t kErrDefcnFileNotPresent = 4115;  // "defcn file not present"
constexpr std::uint32_t kErrRedirTabNotPresent = 4116;  // "redir tab not present"
constexpr std::uint32_t kErrIncorrectCloseSection = 4117;  // "incorrect close section"
constexpr std::uint32_t kErrFunctionNotImplemented = 4118;  // "function not implemented"
constexpr std::uint32_t kErrInstallLptserverError = 4119;  // "install lptserver error"
constexpr std::uint32_t kErrAmbiguousPathDefinition = 4120;  // "ambiguous path definition"
constexpr std::uint32_t kErrTooManyRetainDefinition = 4121;  // "too many retain definition"
constexpr std::uint32_t kErrIncompleteIoRing = 4138;  // "incomplete io ring"
constexpr std::uint32_t kErrDefinitionTooLong = 4139;  // "definition too long"
constexpr std::uint32_t kErrIoNotPresent = 4140;  // "io not present"
constexpr std::uint32_t kErrFormatSharedDriveError = 4141;  // "format shared drive error"
constexpr std::uint32_t kErrInitLrbError = 4142;  // "init lrb error"
constexpr std::uint32_t kErrFastLinkNak = 4143;  // "fast link nak"
constexpr std::uint32_t kErrInvalidChecksumDefinition = 4144;  // "invalid checksum definition"
constexpr std::uint32_t kErrInvalidRetainDefinition = 4145;  // "invalid retain definition"
constexpr std::uint32_t kErrRemoteDefcnFileNotPresent = 4146;  // "remote defcn file not present"
constexpr std::uint32_t kErrDefcnReadFileError = 4147;  // "defcn read file error"
constexpr std::uint32_t kErrInvalidVirtualSharedId = 4148;  // "invalid virtual shared id"
constexpr std::uint32_t kErrInstallKrasServerError = 4149;  // "install kras server error"
constexpr std::uint32_t kErrInvalidRemoteChannel = 4150;  // "invalid remote channel"
constexpr std::uint32_t kErrFastLinkFrameChecksumError = 4151;  // "fast link,frame checksum error"
constexpr std::uint32_t kErrInstallFileTransferServerError = 4152;  // "install file transfer server error"
constexpr std::uint32_t kErrInstallProgramFlashServerError = 4153;  // "install program flash server error"
constexpr std::uint32_t kErrInvalidPeFormat = 4154;  // "invalid pe format"
constexpr std::uint32_t kErrOpenFileError = 4155;  // "open file error"
constexpr std::uint32_t kErrCloseFileError = 4156;  // "close file error"
constexpr std::uint32_t kErrReadFileError = 4157;  // "read file error"
constexpr std::uint32_t kErrWriteFileError = 4158;  // "write file error"
constexpr std::uint32_t kErrUndefineSymbol = 4159;  // "undefine symbol"
constexpr std::uint32_t kErrDuplicatedSymbol = 4160;  // "duplicated symbol"
constexpr std::uint32_t kErrReservedSymbol = 4161;  // "reserved symbol"
constexpr std::uint32_t kErrInvalidPortNumber = 4176;  // "invalid port number"
constexpr std::uint32_t kErrInvalidPacketLength = 4177;  // "invalid packet length"
constexpr std::uint32_t kErrEmptyQueue = 4178;  // "empty queue"
constexpr std::uint32_t kErrInvalidDataLength = 4179;  // "invalid data length"
constexpr std::uint32_t kErrEmptyPacket = 4180;  // "empty packet"
constexpr std::uint32_t kErrInvalidRemoteCommand = 4181;  // "invalid remote command"
constexpr std::uint32_t kErrPortAlreadyUsed = 4182;  // "port already used"
constexpr std::uint32_t kErrPortNotReady = 4183;  // "port not ready"
constexpr std::uint32_t kErrPacketOverflow = 4184;  // "packet overflow"
constexpr std::uint32_t kErrOutOfQueueSpace = 4185;  // "out of queue space"
constexpr std::uint32_t kErrTooManyPortRequest = 4186;  // "too many port request"
constexpr std::uint32_t kErrRequestChannelClosure = 4187;  // "request channel closure"
constexpr std::uint32_t kErrRequestPending = 4188;  // "request pending"
constexpr std::uint32_t kErrInvalidData = 4189;  // "invalid data"
constexpr std::uint32_t kErrNullPacket = 4190;  // no text
constexpr std::uint32_t kErrIoGenError = 4192;  // "io gen error"
constexpr std::uint32_t kErrIoRingNotPresent = 4193;  // "io ring not present"
constexpr std::uint32_t kErrDatalinkChannelResyncronized = 4208;  // "datalink channel resyncronized"
constexpr std::uint32_t kErrInitDatalinkChannelError = 4209;  // "init datalink channel error"
constexpr std::uint32_t kErrResetDatalinkChannelError = 4210;  // "reset datalink channel error"
constexpr std::uint32_t kErrOpenDatalinkChannelError = 4211;  // "open datalink channel error"
constexpr std::uint32_t kErrCloseDatalinkChannelError = 4212;  // "close datalink channel error"
constexpr std::uint32_t kErrCtrlDatalinkChannelError = 4213;  // "ctrl datalink channel error"
constexpr std::uint32_t kErrReadDatalinkChannelError = 4214;  // "read datalink channel error"
constexpr std::uint32_t kErrWriteDatalinkChannelError = 4215;  // "write datalink channel error"
constexpr std::uint32_t kErrZoVarozuNotFound = 4224;  // "ZoVarozu not found"
constexpr std::uint32_t kErrRavAvadNotFound = 4226;  // "RavAvad not found"
constexpr std::uint32_t kErrZoVarozuTimeout = 4227;  // "ZoVarozu timeout"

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
