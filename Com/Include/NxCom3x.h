/* The exported C interface of NxCom3x: the global lock, the semaphore table,
 * the shared areas, the packet pool, the port queues, the channels and the
 * block transfer on ports and channels.
 *
 * Callers: the control's PC programs (through the shared library) and every
 * module of the library. Every function may be called from any thread of
 * any process that has the library loaded. Functions that report success or
 * failure return 0 or one of the library's codes (NxErrors.h); none throws.
 *
 * A packet handle is the in-process address of the payload of a pool packet
 * (the frame image starts 11 bytes before it). A handle passed to
 * send_to_port is taken over in every case; a packet taken from a port belongs
 * to the caller until it is released.
 */
#ifndef NXCOM3X_H
#define NXCOM3X_H

#include <stdint.h>

#ifdef __cplusplus
#define NXAPI extern "C" __attribute__((visibility("default")))
#else
#define NXAPI __attribute__((visibility("default")))
#endif

/* ---- global lock ---------------------------------------------------------- */
/* Take the lock; re-entrant per thread. The new nesting level, or all bits set
 * when the previous owner died holding it (the lock is held all the same). */
NXAPI int32_t iodintr(void);
NXAPI uint32_t iodintrv(void);
/* Leave the lock once; the argument is not used. Ignored at level 0. */
NXAPI void iorintr(uint32_t level);
/* Wait for and release the lock's mutex without touching the nesting level;
 * the arguments are not used. Not to be mixed with iodintr/iorintr. */
NXAPI uint32_t lock(uint32_t unused);
NXAPI void unlock(uint32_t unused1, uint32_t unused2);

/* ---- semaphore table (243 slots per process, same slot in every process) --- */
/* Next slot, or -1 when all 243 are used. A name not starting with 'S' is
 * replaced in the caller's buffer (at least 10 bytes) by "S_GEN<slot>". */
NXAPI int32_t WinCreateSemaphore(char* name);
/* Opens an existing named semaphore into the slot: 0 or the system error. */
NXAPI uint32_t WinOpenSemaphore(const char* name, int32_t slot);
/* Time-out in ms, 0 = without limit. *error (and the result): 0 signalled,
 * 258 time-out, 128 abandoned, else the system error. */
NXAPI uint32_t PendSemaphore(int32_t slot, uint32_t timeoutMs, uint32_t* error);
/* Index in the list of the semaphore taken, or -1 with *error as above. */
NXAPI int32_t PendMultiSemaphore(uint32_t count, const int32_t* slots, uint32_t timeoutMs,
                                 uint32_t* error);
NXAPI uint32_t PostSemaphore(int32_t slot, uint32_t* error);
NXAPI void CloseComHandle(void);

/* ---- shared areas ------------------------------------------------------- */
/* Opens or creates the named mapping and maps all of it: the view, or null.
 * An existing mapping smaller than the size asked is refused. */
NXAPI void* CreateSharedArea(const char* name, uint32_t sizeBytes, void** handle,
                             uint32_t* created);
NXAPI void FreeSharedArea(void* handle, void* view);
NXAPI void InitVirtualShared(void);
/* Id 0..9, or -1 for the first free of 1..9: the id, or -1. */
NXAPI int32_t CreateVirtualShared(int32_t id);
NXAPI int32_t ValidateSharedId(int32_t id);
NXAPI void FreeVirtualShared(int32_t unmap);

/* 1 on an NT-family system (always here, unless NX_PRE_NT=1), else 0. */
NXAPI int32_t CheckWinXP(void);
/* Board memory base from the memory-key device (pre-NT only): 0 or 4142. */
NXAPI uint32_t GetBaseMemAddress(uint32_t* base);
/* Board memory base + 0x1F000, or 0. */
NXAPI uint32_t GetDpBaseAddress(void);

/* ---- packet pool ----------------------------------------------------------- */
NXAPI uint32_t InitFreePacketsQueue(void);
NXAPI uint32_t OpenFreePacketsQueue(void);
NXAPI uint32_t InitDinamicFreePacketsQueue(uint32_t packetCount);
/* 0, or 4190 for a handle that is null, not a pool packet, or already free. */
NXAPI uint32_t release_packet(uint8_t* handle);
/* 0 or 4178 (pool empty); the priority is not used. */
NXAPI uint32_t accept_free_packet(uint8_t** handle, uint32_t priority);
/* 0 or 4102. Time-out in ms, 0 = without limit; priority 128 high, 0 normal. */
NXAPI uint32_t pend_free_packet(uint8_t** handle, uint32_t timeoutMs, uint32_t priority);
NXAPI uint32_t get_packet_next_field(uint8_t* handle, uint8_t** frameImage);
NXAPI uint32_t get_packet_next_data(uint8_t* handle, uint8_t** nextHandle);
NXAPI uint32_t get_packet_len(uint8_t* handle, uint16_t* length);

/* ---- ports ------------------------------------------------------------------- */
NXAPI uint32_t InitPorts(void);
NXAPI uint32_t OpenPorts(void);
NXAPI uint32_t send_to_port(uint32_t node, uint32_t board, uint32_t port, uint8_t* handle,
                            uint32_t length, uint32_t mode);
NXAPI uint32_t PostToPort(uint32_t port, uint8_t* handle);
NXAPI uint32_t AwakePort(uint32_t port, uint32_t timeoutMs);
NXAPI uint32_t pend_from_port(uint32_t port, uint8_t** handle, uint32_t timeoutMs);
NXAPI uint32_t pend_from_multiport(uint32_t count, const uint8_t* ports, uint32_t* index,
                                   uint8_t** handle, uint32_t timeoutMs);
NXAPI uint32_t accept_from_port(uint32_t port, uint8_t** handle);
NXAPI uint32_t enquiry_port(uint32_t port, uint8_t** handle);
NXAPI uint32_t free_port(uint32_t port);
NXAPI uint32_t free_all_port(void);

/* ---- block transfer on ports ------------------------------------------------ */
/* Up to 1,000,000 bytes in fragments of at most 989 bytes. */
NXAPI uint32_t send_data(uint32_t node, uint32_t board, uint32_t port, const void* data,
                         uint32_t sizeBytes);
NXAPI uint32_t receive_data(uint32_t port, void* data, uint32_t* lengthBytes,
                            uint32_t maximumBytes, uint32_t timeoutMs);

/* ---- channels ---------------------------------------------------------------- */
/* Channel ids 0..59. A handle is a channel record: the id with a link to the
 * CN, id + 60 for a client in local mode. Time-outs in ms; 0xFFFFFFFF = none
 * for opens, closes and requests; 0 or 0xFFFFFFFF = none for the Pend calls.
 * Every packet handed to a channel call is taken over (released on failure). */
NXAPI uint32_t OpenClientChannel(uint32_t id, uint32_t mode, uint32_t requests,
                                 uint32_t timeoutMs, uint32_t* handle);
NXAPI uint32_t CloseClientChannel(uint32_t handle, uint32_t timeoutMs);
NXAPI uint32_t SetChannelTimeout(uint32_t handle, uint32_t livePeriodMs, uint32_t timeoutMs);
NXAPI uint32_t SendToChannel(uint32_t handle, uint8_t* packet, uint32_t length);
NXAPI uint32_t PendFromChannel(uint32_t handle, uint8_t** packet, uint32_t* length,
                               uint32_t timeoutMs);
NXAPI uint32_t PendFromMultiChannel(uint32_t count, const uint32_t* handles, uint32_t* index,
                                    uint8_t** packet, uint32_t* length, uint32_t timeoutMs);
NXAPI uint32_t AcceptFromChannel(uint32_t handle, uint8_t** packet, uint32_t* length);
NXAPI uint32_t EnquiryChannel(uint32_t handle, uint8_t** packet, uint32_t* length);
NXAPI uint32_t EnquiryAsyncChannel(uint32_t handle);
NXAPI uint32_t Send_Receive_FromSyncChannel(uint32_t handle, uint8_t* request, uint32_t length,
                                            uint8_t** reply, uint32_t* replyLength,
                                            uint32_t timeoutMs);
NXAPI uint32_t GetAsyncChannel(uint32_t* handle, uint32_t requests);
NXAPI uint32_t FreeAsyncChannel(uint32_t handle);
NXAPI uint32_t ReserveComSyncChannel(void);
NXAPI uint32_t FreeComSyncChannel(void);
NXAPI uint32_t OpenComunicationChannels(void);
NXAPI uint32_t GetChannelStatus(uint32_t record, uint32_t* status, uint32_t* error,
                                uint32_t* txQueue, uint32_t* rxQueue, uint32_t* pending,
                                uint32_t* operationTime);
NXAPI uint32_t PrintChannelStatus(uint32_t handle);
NXAPI uint32_t SetChannelLimits(uint32_t record, uint32_t requests, uint32_t withTxQueue);
NXAPI uint32_t OpenServerChannel(uint32_t id, uint32_t mode, uint32_t* handle);
NXAPI uint32_t CloseServerChannel(uint32_t handle);
NXAPI uint32_t TerminateServerChannel(uint32_t record);
NXAPI uint32_t SendToFreeChannel(uint8_t* packet);
NXAPI uint32_t SetChannelError(uint32_t record, uint32_t error);
/* record -1: every record. */
NXAPI uint32_t SetChannelsError(int32_t record, uint32_t error);
NXAPI uint32_t FreezeChannels(void);
NXAPI uint32_t UnFreezeChannels(void);

/* ---- block transfer on channels ------------------------------------------------ */
/* SendData waits for the channel's transmit credit up to timeoutMs per fragment
 * (all bits set: without limit), woken when the credit comes back. ReceiveData
 * and ReceiveDataM give 0 (or 4187) only for a block whose fragments covered it
 * from its start to its last fragment without a gap, an overlap or a fragment
 * dropped for want of room in data; any other block ends with 4179. */
NXAPI uint32_t SendData(uint32_t handle, const void* data, uint32_t lengthBytes,
                        uint32_t timeoutMs);
NXAPI uint32_t ReceiveData(uint32_t handle, void* data, uint32_t* lengthBytes,
                           uint32_t maximumBytes, uint32_t timeoutMs);
NXAPI uint32_t ReceiveDataM(uint32_t count, const uint32_t* handles, uint32_t* index, void* data,
                            uint32_t* lengthBytes, uint32_t maximumBytes, uint32_t timeoutMs);

/* ---- data link ------------------------------------------------------------------ */
/* Largest payload of one data frame (995 before the data link is installed). */
NXAPI uint32_t GetMaxChannelDataSize(void);
/* 1 when sends may be made: polled transport, local mode, or link synchronised. */
NXAPI uint32_t GetDataLinkReady(void);
/* Debug mask: 1 statistics page, 2 event lines, 8 frame lines, 16 raw frames. */
NXAPI void EnablePrintDebugInfo(uint32_t dMask);
/* The shared data-link state, null before the data link is installed here. */
struct TS_DATALINK_INFO;
NXAPI struct TS_DATALINK_INFO* GetDataLinkInfo(void);
NXAPI uint32_t GetTotalBytesSent(void);
NXAPI uint32_t GetTotalBytesReceived(void);

/* ---- start-up and shut-down ------------------------------------------------ */
/* Channel types: 0 local, 1 parallel, 2 optical fibre, 3 dual port, 4 COM1,
 * 5 COM2, 6 board link, 7 network (UDP), 8 configured serial port, 9 parallel
 * link through the board driver. init_board: 0, 4150 (type above 9), 4224 (no
 * channel server program), 4227 (server did not report in time), the server's
 * own result (4104 when the CN refuses), or the board step's code. */
NXAPI uint32_t init_board(const char* definitionFile, uint32_t channelType);
NXAPI uint32_t InitComunicationChannel(uint32_t channelType);
/* Idempotent; 0. */
NXAPI uint32_t exit_board(void);
/* The channel server program calls it before init_board. */
NXAPI void RegisterApplicationServer(void);
/* 1 when the server program is asked to exit (or the shared area is missing). */
NXAPI int32_t ApplicationServerExitRequest(void);
NXAPI int32_t LRBServerExitRequest(void);
/* Asks the LRB refresh server to exit, then pauses 1,000 ms. */
NXAPI void SetLRBServerExitRequest(void);
/* The channel type in use (0 local or none); *board = the LRB board type. */
NXAPI uint32_t GetComunicationChannel(uint8_t* board);
/* "PARALLELA" 1, "FIBRA" 2, "DUALPORT" 3, "COM1" 4, "COM2" 5, "NETWORK" 7,
 * "SERIALE" 8 (any case); anything else 0. */
NXAPI uint32_t ConvComunicationChannel(const char* name);
/* Even data sizes of the services, from the channel data size. */
NXAPI uint32_t GetMaxRemoteMemoryAccessDataSize(void);
NXAPI uint32_t GetMaxProgramFlashDataSize(void);
NXAPI uint32_t GetMaxRemoteMemServiceDataSize(void);
NXAPI uint32_t GetMaxRemoteFileSystemDataSize(void);
NXAPI uint32_t GetOpenChanTimeout(void);
NXAPI uint32_t GetSerPort(void);
NXAPI uint32_t GetDCBBaudRate(void);
NXAPI void sc_delay(uint32_t ms);
/* 1798 (0x706). */
NXAPI uint32_t com_vers(void);
NXAPI uint32_t get_my_board(void);
NXAPI uint32_t get_my_node(void);
/* 1 allowed, 0 refused with *error = the init_board error (4146 for 0 or 4115). */
NXAPI uint32_t CanExecuteOperation(uint32_t opcode, uint32_t* error);

/* ---- definition database ---------------------------------------------------- */
/* One symbol table entry: a base type, a structure or union type, a member or a
 * top-level variable.
 * offset size field
 *  0     20   szNam        name (at most 19 characters)
 *  20    4    iBaseReg     path register of the holding structure; 0 top level; -2 several paths
 *  24    4    iTyp         0 string, 1 byte, 2 word, 3 dword, 4 double, 5 struct, 7 variable, 8 union
 *  28    4    iNex         next entry of the level, -1 at the end
 *  32    4    iDef         base type -1; type: first member; variable: its type (or inline body)
 *  36    4    iDuplicated  1 when another entry bears the same name
 *  40    2    iMemType     0x2000 retained, 0x4000 checksummed, 0x0080 read-only
 *  42    2    reserved
 *  44    4    iSiz         size of one element
 *  48    4    iAlignSiz    stride of the elements
 *  52    4    iTotalSiz    bytes of all elements
 *  56    4    iMaxVarSiz   alignment (1, 2, 4 or 8)
 *  60    4    iOff         offset in area 0 (variable) or in the structure (member)
 *  64    4    iMax         number of elements */
typedef struct sym {
    char szNam[20];
    int32_t iBaseReg;
    int32_t iTyp;
    int32_t iNex;
    int32_t iDef;
    int32_t iDuplicated;
    uint16_t iMemType;
    uint16_t reserved;
    uint32_t iSiz;
    uint32_t iAlignSiz;
    uint32_t iTotalSiz;
    uint32_t iMaxVarSiz;
    uint32_t iOff;
    uint32_t iMax;
} sym;

/* What FindFirstVar and FindNextVar report of one entry. */
typedef struct s_find_sym {
    char VarName[20];
    uint16_t wVarAttributes; /* attributes, element size, 0x0800 structure, 0x8000 string */
    uint16_t reserved;
    uint32_t dwMax;          /* highest index */
} s_find_sym;

/* One retained or checksummed byte range of area 0; bValidate 0 ends a table. */
typedef struct s_retain_tab {
    int32_t bValidate;
    uint32_t dwFirstOffset;
    uint32_t dwLastOffset;   /* first byte after the range */
} s_retain_tab;

/* A path suffix that ends two or more path names. */
typedef struct s_duplicated_path {
    int32_t iDuplicated;
    char* szNam;
    struct s_duplicated_path* pNext;
} s_duplicated_path;

/* The last definition error and the line reached (0 when none). */
NXAPI uint32_t GetDefcnLastError(uint32_t* DefcnLine);
/* The same with the file (a buffer of 260 bytes) and the line inside it. */
NXAPI uint32_t GetDefcnErrorFileAndLine(char* DefcnFileName, uint32_t* DefcnLine);
/* Byte sum of the preprocessed text. */
NXAPI uint32_t GetDefcnCheckSum(void);
/* The entry, or null outside the table. Valid until the next compilation or FreeDefcnInfo. */
NXAPI sym* GetSymIntoDefcnTab(int32_t iSym);
/* Walk of the levels: a handle, or -1 with the code in *ipErr. */
NXAPI long FindFirstVar(long FatherHandle, const char* lpName, s_find_sym* pSym, int* ipErr);
NXAPI long FindNextVar(long hSym, s_find_sym* pSym, int* ipErr);
NXAPI s_duplicated_path* CCNGetDuplicatedPathInfoAddress(void);
/* Releases the whole definition database of this process. */
NXAPI void FreeDefcnInfo(void);
/* The offset tables of the path registers, for the PLC runtime. */
#ifdef __cplusplus
extern "C" {
#endif
__attribute__((visibility("default"))) extern uint32_t* _PathRegsSlow;
__attribute__((visibility("default"))) extern uint32_t* _PathRegsFast;
__attribute__((visibility("default"))) extern uint32_t* _BaseRegsSlow;
__attribute__((visibility("default"))) extern uint32_t* _BaseRegsFast;
#ifdef __cplusplus
}
#endif

/* ---- register descriptors by name ----------------------------------------- */
/* A register descriptor, obtained by name and passed by value.
 * offset size field
 *  0     1    board      this system's board number
 *  1     1    iBaseReg   PLC: path register to add to a relative member; else 0
 *  2     2    type       0x0080 read-only, 0x0100 variable, 0x0800 element above
 *                        8 bytes, 0x1000 absolute, 0x2000 retained, 0x4000
 *                        checksummed, 0x8000 string; low byte 1..16 the I/O class
 *  4     4    iSharedId  shared area 0..9
 *  8     4    iNum       index in the name (I/O word: its I/O table position)
 *  12    4    iMax       elements after the named one (I/O word: 0)
 *  16    4    iSiz       element size (stride)
 *  20    4    iOff       offset of the named element (area or structure)
 *  24    4    ChkSum     minus the sum of the fields above; valid when all nine
 *                        add up to 0 and ChkSum is not 0 */
typedef struct s_reg {
    uint8_t board;
    uint8_t iBaseReg;
    uint16_t type;
    uint32_t iSharedId;
    uint32_t iNum;
    uint32_t iMax;
    uint32_t iSiz;
    uint32_t iOff;
    uint32_t ChkSum;
} s_reg;

/* A resource descriptor ("P12"): type 512; ChkSum minus board + type + iNum. */
typedef struct s_res {
    uint8_t board;
    uint8_t dummy;
    uint16_t type;
    uint32_t iNum;
    uint32_t ChkSum;
} s_res;

/* 0 or 4100 (start-up failed, not found, bad index, I/O word absent or of the
 * other direction), 4116 (I/O word without an I/O table), 4148 (area not
 * mapped), 4120 (PLC: member reached through several paths), the codes of the
 * path resolution (4106, 4097). The output is complete only on success. */
NXAPI uint32_t get_reg_by_name(const char* name, s_reg* pReg);
NXAPI uint32_t get_reg_by_name_ex(const char* name, s_reg* pReg, long SharedId);
NXAPI uint32_t _PlcGetRegByName(const char* Symbol, s_reg* pReg);
/* Address in this process of element Offset from the named one, or null with
 * *iErr 4101 (relative descriptor), 4105 (out of range), 0 (area not mapped). */
NXAPI void* GetRegAddr(const s_reg* pReg, uint16_t Offset, int32_t* iErr);
NXAPI int32_t ValidateReg(const s_reg* pReg);
NXAPI s_reg* ClearReg(s_reg* pReg);
NXAPI void CopyReg(const s_reg* src, s_reg* dst);
/* 0 when equal in everything but board, else -1. */
NXAPI int32_t CompReg(const s_reg* src, const s_reg* dst);
NXAPI uint32_t get_res_by_name(const char* Name, s_res* pRes);
NXAPI int32_t ValidateRes(const s_res* pRes);
NXAPI s_res* ClearRes(s_res* pRes);
NXAPI s_res* CopyRes(const s_res* src, s_res* dst);
/* Node, board or offset byte of the descriptor's I/O table entry; -1 without
 * an I/O table, for a descriptor that is no I/O word or beyond the table. */
NXAPI int32_t GetRegIONode(const s_reg* pReg);
NXAPI int32_t GetRegIOBoard(const s_reg* pReg);
NXAPI int32_t GetRegIOOffset(const s_reg* pReg);

/* ---- register API ------------------------------------------------------------ */
/* Every call returns 0 or a code: 4101 (descriptor not absolute, wrong element
 * size, bad path, area id 10 or more is 4148), 4105 (index out of range), 4113
 * (write to a read-only variable), 4186 (more than 30 multi entries), 4118
 * (remote route not available), or the code of the transfer. A register of
 * area 0 is reached on the CN while a channel type is in use. */
typedef struct s_rwmulti {
    s_reg* pReg;
    uint32_t Offset;
    void* pVal;
} s_rwmulti;

typedef struct s_movemulti {
    s_reg* pSrcReg;
    uint32_t SrcOffset;
    s_reg* pDstReg;
    uint32_t DstOffset;
} s_movemulti;

/* ---- asynchronous register access ------------------------------------------
 * A request call queues the remote memory requests of one register transfer on
 * a client channel the caller opened and returns; the matching response call
 * collects the replies: 4188 while they are still on the link, 4178 when
 * nothing is in flight, 4184 when a read did not fit BuffSize, 4186 when the
 * channel's request count (or 30 multi entries) would be passed. */
NXAPI uint32_t ReadRegRequest(uint32_t hChannel, s_reg* pReg, uint16_t Offset, uint32_t Count);
NXAPI uint32_t ReadRegResponse(uint32_t hChannel, uint32_t BuffSize, uint32_t* pCount, void* pData);
NXAPI uint32_t WriteRegRequest(uint32_t hChannel, s_reg* pReg, uint16_t Offset, uint32_t Count, void* pData);
NXAPI uint32_t WriteRegResponse(uint32_t hChannel, uint32_t* pCount);
NXAPI uint32_t ReadMultiRegRequest(uint32_t hChannel, uint32_t nReadMulti, s_rwmulti* pRWMulti, uint32_t* pRegErr);
NXAPI uint32_t ReadMultiRegResponse(uint32_t hChannel, uint32_t nReadMulti, s_rwmulti* pRWMulti, uint32_t* pRegErr);
NXAPI uint32_t WriteMultiRegRequest(uint32_t hChannel, uint32_t nWriteMulti, s_rwmulti* pRWMulti, uint32_t* pRegErr);
NXAPI uint32_t WriteMultiRegResponse(uint32_t hChannel);

NXAPI uint32_t read_regbyte(s_reg* pReg, uint16_t Offset, uint8_t* bpVal);
NXAPI uint32_t read_regword(s_reg* pReg, uint16_t Offset, uint16_t* wpVal);
NXAPI uint32_t read_regdword(s_reg* pReg, uint16_t Offset, uint32_t* dwpVal);
NXAPI uint32_t read_regdouble(s_reg* pReg, uint16_t Offset, double* qwVal);
NXAPI uint32_t write_regbyte(s_reg* pReg, uint16_t Offset, uint8_t bVal);
NXAPI uint32_t write_regword(s_reg* pReg, uint16_t Offset, uint16_t wVal);
NXAPI uint32_t write_regdword(s_reg* pReg, uint16_t Offset, uint32_t dwVal);
NXAPI uint32_t write_regdouble(s_reg* pReg, uint16_t Offset, double qwVal);
/* Does nothing: 4100. */
NXAPI uint32_t write_regdouble16(s_reg* pReg, uint16_t Offset, double* qwVal);
/* type 1 sets the mask bits, any other value clears them. */
NXAPI uint32_t write_regbyte_bit(s_reg* pReg, uint16_t Offset, uint8_t mask, uint8_t type);
NXAPI uint32_t write_regword_bit(s_reg* pReg, uint16_t Offset, uint16_t mask, uint8_t type);
NXAPI uint32_t write_regdword_bit(s_reg* pReg, uint16_t Offset, uint32_t mask, uint8_t type);
NXAPI uint32_t test_reg_bit(s_reg* pReg, uint16_t Offset, uint32_t mask, uint8_t* bpVal);
/* (type & ~2) == 1 sets, else clears; type & 2 also updates the PLC image. */
NXAPI uint32_t drive_reg_bit(s_reg* pReg, uint16_t Offset, uint32_t mask, uint8_t type);
/* pBuff holds min(iMax - Offset, n) + 1 bytes. */
NXAPI uint32_t read_regstring(s_reg* pReg, uint16_t Offset, uint16_t wNCharToRead, uint16_t* wpNCharRead,
                              char* pBuff);
NXAPI uint32_t write_regstring(s_reg* pReg, uint16_t Offset, uint16_t wNCharToWrite,
                               uint16_t* wpNCharWritten, const char* pBuff);
NXAPI uint32_t read_regbuffer(s_reg* pReg, uint16_t Offset, uint16_t Count, void* pDst);
NXAPI uint32_t write_regbuffer(s_reg* pReg, uint16_t Offset, uint16_t Count, const void* pSrc);
NXAPI uint32_t read_multireg(uint32_t nReadMulti, s_rwmulti* pRWMulti, uint32_t* pRegErr);
NXAPI uint32_t write_multireg(uint32_t nWriteMulti, s_rwmulti* pRWMulti, uint32_t* pRegErr);
NXAPI uint32_t move_reg(s_reg* pSrcReg, uint16_t SrcOffset, s_reg* pDstReg, uint16_t DstOffset);
NXAPI uint32_t move_multireg(uint32_t nMoveMulti, s_movemulti* pMoveMulti, uint32_t* pRegErr);

/* The same calls under RF_ names (each is the call it names). */
NXAPI uint32_t RF_GetRegByName(const char* Name, s_reg* pReg);
NXAPI uint32_t RF_ReadRegByte(s_reg* pReg, uint16_t Offset, uint8_t* bpVal);
NXAPI uint32_t RF_ReadRegWord(s_reg* pReg, uint16_t Offset, uint16_t* wpVal);
NXAPI uint32_t RF_ReadRegDword(s_reg* pReg, uint16_t Offset, uint32_t* dwpVal);
NXAPI uint32_t RF_ReadRegDouble(s_reg* pReg, uint16_t Offset, double* qwVal);
NXAPI uint32_t RF_WriteRegByte(s_reg* pReg, uint16_t Offset, uint8_t bVal);
NXAPI uint32_t RF_WriteRegWord(s_reg* pReg, uint16_t Offset, uint16_t wVal);
NXAPI uint32_t RF_WriteRegDword(s_reg* pReg, uint16_t Offset, uint32_t dwVal);
NXAPI uint32_t RF_WriteRegDouble(s_reg* pReg, uint16_t Offset, double qwVal);
NXAPI uint32_t RF_WriteRegByteBit(s_reg* pReg, uint16_t Offset, uint8_t mask, uint8_t type);
NXAPI uint32_t RF_WriteRegWordBit(s_reg* pReg, uint16_t Offset, uint16_t mask, uint8_t type);
NXAPI uint32_t RF_WriteRegDwordBit(s_reg* pReg, uint16_t Offset, uint32_t mask, uint8_t type);
NXAPI uint32_t RF_TestRegBit(s_reg* pReg, uint16_t Offset, uint32_t mask, uint8_t* bpVal);
NXAPI uint32_t RF_DriveRegBit(s_reg* pReg, uint16_t Offset, uint32_t mask, uint8_t type);
NXAPI uint32_t RF_ReadRegString(s_reg* pReg, uint16_t Offset, uint16_t wNCharToRead, uint16_t* wpNCharRead,
                                char* pBuff);
NXAPI uint32_t RF_WriteRegString(s_reg* pReg, uint16_t Offset, uint16_t wNCharToWrite,
                                 uint16_t* wpNCharWritten, const char* pBuff);
NXAPI uint32_t RF_ReadRegBuffer(s_reg* pReg, uint16_t Offset, uint16_t Count, void* pDst);
NXAPI uint32_t RF_WriteRegBuffer(s_reg* pReg, uint16_t Offset, uint16_t Count, const void* pSrc);

/* Structure paths: root descriptor, its index (int), then (member descriptor,
 * index) pairs, a null pointer, then the call's own arguments: integers as
 * int, the double of write_cpxregdouble as double. */
#define NX_PATH_END_1 __attribute__((sentinel(1)))
#define NX_PATH_END_2 __attribute__((sentinel(2)))
#define NX_PATH_END_3 __attribute__((sentinel(3)))
NXAPI uint32_t read_cpxregstring(s_reg* pvReg, ...) NX_PATH_END_3;   /* int n, uint16_t* nRead, char* */
NXAPI uint32_t read_cpxregbuffer(s_reg* pvReg, ...) NX_PATH_END_2;   /* int Count, void* */
NXAPI uint32_t read_cpxregbyte(s_reg* pvReg, ...) NX_PATH_END_1;     /* uint8_t* */
NXAPI uint32_t read_cpxregword(s_reg* pvReg, ...) NX_PATH_END_1;     /* uint16_t* */
NXAPI uint32_t read_cpxregdword(s_reg* pvReg, ...) NX_PATH_END_1;    /* uint32_t* */
NXAPI uint32_t read_cpxregdouble(s_reg* pvReg, ...) NX_PATH_END_1;   /* double* */
NXAPI uint32_t write_cpxregstring(s_reg* pvReg, ...) NX_PATH_END_3;  /* int n, uint16_t* nWritten, const char* */
NXAPI uint32_t write_cpxregbuffer(s_reg* pvReg, ...) NX_PATH_END_2;  /* int Count, const void* */
NXAPI uint32_t write_cpxregbyte(s_reg* pvReg, ...) NX_PATH_END_1;    /* int */
NXAPI uint32_t write_cpxregword(s_reg* pvReg, ...) NX_PATH_END_1;    /* int */
NXAPI uint32_t write_cpxregdword(s_reg* pvReg, ...) NX_PATH_END_1;   /* uint32_t */
NXAPI uint32_t write_cpxregdouble(s_reg* pvReg, ...) NX_PATH_END_1;  /* double */
NXAPI uint32_t write_cpxregbyte_bit(s_reg* pvReg, ...) NX_PATH_END_2;   /* int mask, int type */
NXAPI uint32_t write_cpxregword_bit(s_reg* pvReg, ...) NX_PATH_END_2;   /* int mask, int type */
NXAPI uint32_t write_cpxregdword_bit(s_reg* pvReg, ...) NX_PATH_END_2;  /* uint32_t mask, int type */
NXAPI uint32_t test_cpxreg_bit(s_reg* pvReg, ...) NX_PATH_END_2;        /* uint32_t mask, uint8_t* */
NXAPI uint32_t drive_cpxreg_bit(s_reg* pvReg, ...) NX_PATH_END_2;       /* uint32_t mask, int type */
/* Stores the folded descriptor (with its check word) in the s_reg* after the null. */
NXAPI uint32_t ConvToAbsoluteReg(s_reg* pvReg, ...) NX_PATH_END_1;
NXAPI uint32_t RF_ReadCpxRegString(s_reg* pvReg, ...) NX_PATH_END_3;
NXAPI uint32_t RF_ReadCpxRegBuffer(s_reg* pvReg, ...) NX_PATH_END_2;
NXAPI uint32_t RF_ReadCpxRegByte(s_reg* pvReg, ...) NX_PATH_END_1;
NXAPI uint32_t RF_ReadCpxRegWord(s_reg* pvReg, ...) NX_PATH_END_1;
NXAPI uint32_t RF_ReadCpxRegDword(s_reg* pvReg, ...) NX_PATH_END_1;
NXAPI uint32_t RF_ReadCpxRegDouble(s_reg* pvReg, ...) NX_PATH_END_1;
NXAPI uint32_t RF_WriteCpxRegString(s_reg* pvReg, ...) NX_PATH_END_3;
NXAPI uint32_t RF_WriteCpxRegBuffer(s_reg* pvReg, ...) NX_PATH_END_2;
NXAPI uint32_t RF_WriteCpxRegByte(s_reg* pvReg, ...) NX_PATH_END_1;
NXAPI uint32_t RF_WriteCpxRegWord(s_reg* pvReg, ...) NX_PATH_END_1;
NXAPI uint32_t RF_WriteCpxRegDword(s_reg* pvReg, ...) NX_PATH_END_1;
NXAPI uint32_t RF_WriteCpxRegDouble(s_reg* pvReg, ...) NX_PATH_END_1;
NXAPI uint32_t RF_WriteCpxRegByteBit(s_reg* pvReg, ...) NX_PATH_END_2;
NXAPI uint32_t RF_WriteCpxRegWordBit(s_reg* pvReg, ...) NX_PATH_END_2;
NXAPI uint32_t RF_WriteCpxRegDwordBit(s_reg* pvReg, ...) NX_PATH_END_2;
NXAPI uint32_t RF_TestCpxRegBit(s_reg* pvReg, ...) NX_PATH_END_2;
NXAPI uint32_t RF_DriveCpxRegBit(s_reg* pvReg, ...) NX_PATH_END_2;

/* PLC calls: PLCType 1 the fast task, any other value the slow task. The
 * element offset adds the task's base of the descriptor's path register. */
NXAPI uint32_t _PlcReadRegByte(s_reg* pReg, uint16_t Offset, uint8_t* bpVal, int32_t PLCType);
NXAPI uint32_t _PlcReadRegWord(s_reg* pReg, uint16_t Offset, uint16_t* wpVal, int32_t PLCType);
NXAPI uint32_t _PlcReadRegDword(s_reg* pReg, uint16_t Offset, uint32_t* dwpVal, int32_t PLCType);
NXAPI uint32_t _PlcReadRegDouble(s_reg* pReg, uint16_t Offset, double* qwVal, int32_t PLCType);
NXAPI uint32_t _PlcWriteRegByte(s_reg* pReg, uint16_t Offset, uint8_t bVal, int32_t PLCType);
NXAPI uint32_t _PlcWriteRegWord(s_reg* pReg, uint16_t Offset, uint16_t wVal, int32_t PLCType);
NXAPI uint32_t _PlcWriteRegDword(s_reg* pReg, uint16_t Offset, uint32_t dwVal, int32_t PLCType);
NXAPI uint32_t _PlcWriteRegDouble(s_reg* pReg, uint16_t Offset, double qwVal, int32_t PLCType);
NXAPI uint32_t _PlcWriteRegByteBit(s_reg* pReg, uint16_t Offset, uint8_t mask, uint8_t Type, int32_t PLCType);
NXAPI uint32_t _PlcWriteRegWordBit(s_reg* pReg, uint16_t Offset, uint16_t mask, uint8_t Type, int32_t PLCType);
NXAPI uint32_t _PlcWriteRegDwordBit(s_reg* pReg, uint16_t Offset, uint32_t mask, uint8_t Type, int32_t PLCType);
NXAPI uint32_t _PlcTestRegBit(s_reg* pReg, uint16_t Offset, uint32_t dMask, uint8_t* bpVal, int32_t PLCType);
NXAPI uint32_t _PlcDriveRegBit(s_reg* pReg, uint16_t Offset, uint32_t dMask, uint8_t Type, int32_t PLCType);

/* ---- shared variable space, paging, self-checks ---------------------------- */
/* With a channel in use the CN's free bytes, else the local space left. */
NXAPI uint32_t GetSharedFreeSpace(void);
/* The battery-RAM page selected by this process, and a selection. */
NXAPI uint32_t SaveISRMemoryBank(void);
NXAPI uint32_t RestoreISRMemoryBank(uint32_t MemoryBank);
/* Walks of the whole definition (FatherHandle -1, ".", 0, ""): alignment and
 * page limits; the elements at an address; checksum patterns. 0 or -1. */
NXAPI int32_t VerifyAddr(long FatherHandle, const char* pSymName, int32_t iNesting, const char* pVarName);
NXAPI int32_t VerifyPossibleAddr(long FatherHandle, const char* pSymName, int32_t iNesting,
                                 const char* pVarName, uint32_t dAddress, long lSize);
NXAPI int32_t VerifyCheckSumAddr(long FatherHandle, const char* pSymName, int32_t iNesting,
                                 const char* pVarName);

/* ---- checksum of the retained variables, CN start-up signal ----------------- */
/* Byte sum of the CHKSUM ranges of area 0. */
NXAPI uint32_t CalcCheck(void);
/* 0 when the stored checksum ("SHCHK") is the complement of that sum, else 1. */
NXAPI uint32_t VerifyCheck(void);
/* 1 when the register is checksummed (type bit 0x4000), else 0. */
NXAPI uint32_t RegToCheck(const s_reg* pReg);
/* Saves the CHKSUM variables to "ChkData.bin" in COM/CHKDATA, keeping the
 * former save as "ChkDatb.bin" (with a channel type in use the CN saves its
 * own): 0, 4098 (no CHKSUM variable), 4144 (the data disagree with their
 * checksum; PLCFLAGS bit 0x4000 is set and no file changes), 4155, 4156, 4158
 * (the file could not be created, closed or written: the files are as before),
 * or the CN's code. */
NXAPI uint32_t KRasSaveChecksumData(void);
/* Waits for the CN start-up signal (ms, 0 = without limit): 0 or 4102. */
NXAPI uint32_t InitCNWait(uint32_t timeoutMs);

/* ---- remote file system on the CN (channel 1) -------------------------------- */
/* The Win32 file functions, carried out on the CN's file system. Handles are
 * the CN's u32 values. Failures give -1 (HostCreateFile, HostGetFileAttributes,
 * HostFindFirstFile, HostReFindFile) or 0, and HostGetLastError tells why (a
 * Win32 code: 10 no link, 21 channel not open, 24 bad length, 31 exchange
 * failed, 111 name above 250 characters, 1053 no reply, else the CN's code). */
typedef struct FILETIME {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
} FILETIME;

/* offset size field: 0 attributes, 4/12/20 creation/access/write times,
 * 28 size high, 32 size low, 36/40 reserved, 44 name (260), 304 short name (14). */
typedef struct WIN32_FIND_DATAA {
    uint32_t dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    uint32_t nFileSizeHigh;
    uint32_t nFileSizeLow;
    uint32_t dwReserved0;
    uint32_t dwReserved1;
    char cFileName[260];
    char cAlternateFileName[14];
} WIN32_FIND_DATAA;

NXAPI uint32_t HostGetMaxPacket(void);
NXAPI uint32_t HostGetLastError(void);
NXAPI uint32_t HostCreateFile(const char* name, uint32_t access, uint32_t share, void* security,
                              uint32_t creation, uint32_t flagsAndAttributes, uint32_t templateFile);
NXAPI int32_t HostWriteFile(uint32_t handle, const void* buffer, uint32_t count, uint32_t* written,
                            void* overlapped);
NXAPI int32_t HostReadFile(uint32_t handle, void* buffer, uint32_t count, uint32_t* read,
                           void* overlapped);
NXAPI int32_t HostCloseHandle(uint32_t handle);
NXAPI int32_t HostDeleteFile(const char* name);
NXAPI uint32_t HostFindFirstFile(const char* pattern, WIN32_FIND_DATAA* data);
NXAPI int32_t HostFindNextFile(uint32_t handle, WIN32_FIND_DATAA* data);
NXAPI int32_t HostFindClose(uint32_t handle);
NXAPI int32_t HostMoveFile(const char* oldName, const char* newName);
NXAPI uint32_t HostGetLogicalDrives(void);
NXAPI int32_t HostCreateDirectory(const char* name);
NXAPI int32_t HostRemoveDirectory(const char* name);
NXAPI uint32_t HostGetCurrentDirectory(uint32_t length, char* buffer);
NXAPI int32_t HostSetCurrentDirectory(const char* name);
NXAPI uint32_t HostGetFileAttributes(const char* name);
NXAPI int32_t HostSetFileAttributes(const char* name, uint32_t attributes);
NXAPI int32_t HostGetFileTime(uint32_t handle, FILETIME* creation, FILETIME* lastAccess,
                              FILETIME* lastWrite);
NXAPI int32_t HostSetFileTime(uint32_t handle, const FILETIME* creation, const FILETIME* lastAccess,
                              const FILETIME* lastWrite);
NXAPI int32_t HostFormat(const char* drive, uint32_t argument);
NXAPI int32_t HostGetDiskFreeSpace(const char* root, uint32_t* sectorsPerCluster,
                                   uint32_t* bytesPerSector, uint32_t* freeClusters,
                                   uint32_t* totalClusters);
NXAPI uint32_t HostGetDriveType(const char* root);
NXAPI uint32_t HostGetFileSize(uint32_t handle, uint32_t* high);
/* *filePart points into buffer, at the last component of the path (null when
 * the path ends with '\'). */
NXAPI uint32_t HostGetFullPathName(const char* name, uint32_t length, char* buffer, char** filePart);
NXAPI int32_t HostSetManualSynchronizeMode(uint32_t mode);
NXAPI int32_t HostForceSynchronize(void);
NXAPI uint32_t HostReFindFile(const char* pattern, const char* firstName, WIN32_FIND_DATAA* data);
NXAPI uint32_t HostCloseFileSystem(void);
NXAPI int32_t HostDiskSave(void);
NXAPI int32_t HostDiskRestore(void);

/* Whole files and directory trees between the PC and the CN, with attributes
 * and file times; the source is deleted (deleteSource) only after the whole
 * copy succeeded. 1 on success; the error is the PC side's (Win32 last error)
 * or the CN side's (HostGetLastError). A source directory ends with '\' or
 * carries a pattern ("C:\data\*.txt"). */
NXAPI int32_t HostFileReceive(const char* cnName, const char* pcName, int32_t deleteSource);
NXAPI int32_t HostFileSend(const char* pcName, const char* cnName, int32_t deleteSource);
NXAPI int32_t HostDirectoryReceive(const char* cnSource, const char* pcDestination, int32_t deleteSource);
NXAPI int32_t HostDirectorySend(const char* pcSource, const char* cnDestination, int32_t deleteSource);

/* ---- flash programming on the CN (channel 5) ------------------------------------ */
/* Memory-module records (20 and 44 bytes). */
typedef struct KB_SIMMData_Legacy {
    uint32_t lpwStartAddr;
    uint32_t lpwEndAddr;
    int32_t iKb;
    int32_t mt;
    int32_t lErasableBlockSize;
} KB_SIMMData_Legacy;

typedef struct KB_SIMMData {
    uint32_t lpwStartAddr;
    uint32_t lpwEndAddr;
    uint32_t iKb;
    uint32_t mt;
    uint32_t ulDeviceSize;
    uint32_t ulSectorSize;
    uint32_t OpcodeSet;
    uint16_t wManifacturerCode;
    uint16_t wDeviceCode;
    uint32_t uVccMin;
    uint32_t uVccMax;
    uint32_t SubType;
} KB_SIMMData;

/* Results are the process's last flash error (0 success; 10 no link, 21
 * channel not open, 24 bad length, 31 exchange failed, 487 no user-interface
 * flash, 1053 no reply, a file's Win32 code, else the CN's code) unless said. */
NXAPI void KGetMemoryAmount(uint32_t* ramKb, uint32_t* flashKb);
NXAPI int32_t KGetSIMMInfo(uint32_t module, KB_SIMMData_Legacy* info);   /* 1 when filled */
NXAPI int32_t KGetSIMMInfoEx(uint32_t module, KB_SIMMData* info);        /* 1 when filled */
NXAPI uint32_t FlashBlockErase(uint32_t address);
NXAPI int32_t KEraseFlash(int32_t unused);                               /* 1 on success */
NXAPI uint32_t KProgramFlashMemory(uint32_t address, const void* data, uint32_t size);
NXAPI uint32_t KReadFlashMemory(uint32_t address, void* buffer, uint32_t size);
/* Programs a PC file at address, its first two bytes last. */
NXAPI uint32_t KProgramFlash(const char* fileName, uint32_t address);
NXAPI uint32_t KProgramUIFlash(const void* data, uint32_t size);
NXAPI uint32_t KReadUIFlash(void* buffer, uint32_t size);
/* The CN's last flash error and its address. */
NXAPI uint32_t KGetFlashLastError(uint32_t* address);
NXAPI uint32_t KGetBiosExtFlashAddress(void);
NXAPI uint32_t KGetLoaderFlashAddress(void);
NXAPI uint32_t KGetUIFlashAddress(uint32_t* length);
NXAPI int32_t KBootPrgConfig(void);                                      /* 1 when all succeeded */

/* ---- remote services of the CN (channel 0) ---------------------------------- */
/* Every call returns 0 or a code unless said: 4183 channel 0 not open, 4102 no
 * reply in time, 4179 a size out of range (nothing sent), 4118 no meaning
 * without a link, 4189 a malformed reply, else the CN's own code. An error
 * leaves every output as it was. Without a channel type most calls act locally. */
/* The CN's machine: u32 or i32 each, 44 bytes. */
typedef struct s_cn_info {
    uint32_t CpuType;
    uint32_t CpuSpeed;
    uint32_t MemSize;
    uint32_t MemAvailable;
    uint32_t MemContiguousAvailable;
    int32_t CoprocPres;
    int32_t VideoPres;
    int32_t HDiskPres;
    int32_t HDiskType;
    int32_t FDiskPres;
    int32_t FDiskType;
} s_cn_info;

/* Year, month, day of week, day, hour, minute, second, milliseconds. */
typedef struct SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
} SYSTEMTIME;

/* Opens client channel 0 when it is not open: 0 or 4149. */
NXAPI uint32_t InstallKRas(void);
/* 8: the largest element of KRasRead and KRasWrite. */
NXAPI uint32_t KRasGetMaxDataLen(void);
/* One element of 1 to 8 bytes of CN memory (local: 1, 2, 4, 8 through the
 * paged window; other sizes do nothing). */
NXAPI uint32_t KRasRead(uint32_t address, uint32_t size, void* data);
NXAPI uint32_t KRasWrite(uint32_t address, uint32_t size, void* data);
/* One I/O port access of 1 to 4 bytes (local: on the PC). */
NXAPI uint32_t KRasIORead(uint32_t port, uint32_t size, void* data);
NXAPI uint32_t KRasIOWrite(uint32_t port, uint32_t size, void* data);
/* A buffer of CN memory in chunks of GetMaxRemoteMemServiceDataSize bytes
 * (local: nothing, 0); the first failing chunk ends it. */
NXAPI uint32_t KRasReadMemory(uint32_t address, void* buffer, uint32_t size);
NXAPI uint32_t KRasWriteMemory(uint32_t address, void* buffer, uint32_t size);
/* Resets the CN and, unless the code is 0xFF, waits until it answers again. */
NXAPI uint32_t KRasResetCPU(uint32_t code);
NXAPI uint32_t ResetCPU(uint32_t code);
/* Resets the CN without waiting for it. */
NXAPI uint32_t KRasXResetCPU(uint32_t code);
NXAPI uint32_t KRasWritePermission(uint32_t code);
NXAPI uint32_t KRasReadPermission(uint8_t* code);
NXAPI uint32_t KRasWriteScriptLine(uint32_t line);
NXAPI uint32_t KRasReadScriptLine(uint32_t* line);
/* 16 key-row bytes. */
NXAPI uint32_t ReadRemoteSoftkey(uint8_t* rows);
NXAPI uint32_t ReadRemoteJumper(uint8_t* mask);
NXAPI uint32_t ChangeRemoteDbChannel(uint32_t channel);
NXAPI uint32_t ReadRemoteCNInfo(s_cn_info* info);
/* The CN's definition folder into a buffer of 260 bytes, always terminated. */
NXAPI uint32_t KRasGetDefcnPath(char* path);
/* Sets the CN's clock (local: 0, the PC's clock is never set). */
NXAPI uint32_t NxcomSetTime(const SYSTEMTIME* time);
NXAPI uint32_t InitCNSignal(uint32_t timeoutMs);
/* 1 when the CN answers (time-out 0 = 100,000 ms), else 0; 1 locally. */
NXAPI int32_t HostCheckConnection(uint32_t timeoutMs);
/* 1 locally; remote: the CN's shutting-down flag, 0 when the request fails. */
NXAPI int32_t CheckShutDown(int32_t* powerFail);
NXAPI uint32_t ShutDownCN(void);
NXAPI uint32_t FormatShared(void);

/* ---- serial-port API (ports 1 to 4, independent of the data link) ---------- */
/* 0 or -1. StopBits 0 = 1, 1 = 1.5 (sent as 2), 2 = 2; Parity 0 none, 1 odd,
 * 2 even, 3 mark, 4 space. dOptions: 4 CTS flow control of output, 8 DSR flow
 * control (accepted, not honoured on this system), 16 DTR on, 32 RTS on. A
 * port already open answers 0 and keeps its settings; settings the port
 * refuses leave it open with its former ones. */
NXAPI int32_t InitExtCOM(int32_t Port, uint32_t BaudRate, uint16_t DataBits, uint16_t StopBits,
                         uint16_t Parity, uint32_t dInQueue, uint32_t dOutQueue, uint32_t dOptions);
NXAPI int32_t InitCOM(int32_t Port, uint32_t BaudRate, uint16_t DataBits, uint16_t StopBits,
                      uint16_t Parity);
NXAPI int32_t CloseCOM(int32_t Port);
NXAPI int32_t ResetCOM(int32_t Port);
/* The byte 0..255, or -1 (timeout ms; -1 = no limit). */
NXAPI int32_t ReceiveChar(int32_t Port, int32_t timeout);
NXAPI int32_t NoSuspendReceiveChar(int32_t Port);
NXAPI void TransmitChar(int32_t Port, int32_t ch);

/* ---- I/O redirection table -------------------------------------------------- */
/* One table entry, also the record of the CN's I/O table service (44 bytes).
 * offset size field
 *  0     30   user_name      the I/O word ("IW12", "QW3"), zero-terminated; an
 *                            empty name ends a table
 *  30    1    type           type code of the I/O type catalogue
 *  31    1    node           ring node, 255 for NONE
 *  32    1    board          board on the node, 255 for NONE
 *  33    1    offset         offset on the board, 255 for NONE
 *  34    2    reserved
 *  36    4    HwPresent      1 refreshed from the hardware, 0 simulated
 *  40    4    bNoPlcRefresh  1 no part in the ring refresh */
typedef struct s_io_user_tab {
    char user_name[30];
    uint8_t type;
    uint8_t node;
    uint8_t board;
    uint8_t offset;
    uint8_t reserved[2];
    uint32_t HwPresent;
    uint32_t bNoPlcRefresh;
} s_io_user_tab;

/* An I/O type: its description, code and limits (255 = no limit); 34 bytes. */
typedef struct s_io_type_info {
    char description[30];
    uint8_t type;
    uint8_t max_node;
    uint8_t max_board;
    uint8_t max_offset;
} s_io_type_info;

/* Reads and checks the table file (or takes a copy of the caller's table when
 * *io_user_tab points to one), checks the present entries on the ring and
 * installs the table: 0, the code of the last bad line (4097, 4101, 4106,
 * 4108), 4116 (file missing or a line over 80 characters), 4110, 4138 or 4193
 * (an entry failed its presence check with or without a ring). On return
 * *num_io_config is the number of accepted entries and *io_user_tab the table
 * in use (owned by the library). */
NXAPI uint32_t dcomp_tab_io(const char* IORedirFileName, uint16_t* num_io_config,
                            s_io_user_tab** io_user_tab);
/* Reads the file as dcomp_tab_io would, without effect on the library: the
 * code of the last bad line and its line number. */
NXAPI uint32_t CheckIoRedir(const char* IORedirFileName, uint32_t* dwpErrorLine);
/* 0 or 4101 for an unknown mnemonic (exact case). */
NXAPI uint32_t GetIOTypeInfo(const char* IOType, s_io_type_info* pIOTypeInfo);
/* Family prefix number nIOType ("M", "MD", ...) into IOType (at least 3
 * bytes): 1, or 0 above 21. */
NXAPI uint32_t GetIOType(uint32_t nIOType, char* IOType);
/* The number of table entries; on a process with a channel the CN's count. */
NXAPI uint32_t GetDefinedIONumber(uint16_t* pwNumIO);
/* Copies the whole table (GetDefinedIONumber entries) to pIOUserTab; 4116
 * locally without a table. */
NXAPI uint32_t GetIORedirInfo(s_io_user_tab* pIOUserTab);
NXAPI uint32_t GetRemoteNumIO(uint16_t* pwNumIO);
NXAPI uint32_t GetRemoteIORedir(s_io_user_tab* pIOUserTab);
/* The name of entry IOIndex into IOName (30 bytes), or an empty string; 0. */
NXAPI uint32_t GetAvailableIOName(uint32_t IOIndex, char* IOName);
/* The I/O status byte of entry n_io: its type | 0x80, or 255 for none. */
NXAPI uint8_t get_status_io_phis(uint32_t n_io);
/* The number of I/O words (at most 2,048). */
NXAPI uint32_t get_number_io_phis(void);
/* The type code / HwPresent of an I/O word descriptor's entry, or 255. */
NXAPI uint8_t GetRegIOType(const s_reg* pReg);
NXAPI uint8_t GetRegIOSim(const s_reg* pReg);

/* ---- I/O ring refresh, LRB inputs thread, direct and fast I/O ------------------ */
/* One refresh pass over the input / output table of Plc (0 slow, 1 fast);
 * bImageEnable 1 lets the PLC image take part (slow tables only). Ring errors
 * are not returned: they go to the shared error words and the system-error
 * ring, and a fatal one stops the passes until the next start-up of the I/O. */
NXAPI void RfshIOInput(int32_t bImageEnable, int32_t Plc);
NXAPI void RfshIOOutput(int32_t bImageEnable, int32_t Plc);
/* Starts a status read of the next declared ring node. */
NXAPI void RfshIONode(void);
/* Stores the panel values in their shared variables (those declared); the 16
 * words at pExtBtn go to "EXTBTN", bounded by its size; *pbEnabKey receives
 * "ENABFBTN" when it is declared and pbEnabKey is not null. */
NXAPI void UpdateKeyInfo(uint8_t bFuncBtn, uint8_t bArrows, uint8_t bCtrlBtn, uint16_t wExtIn,
                         const uint16_t* pExtBtn, uint16_t wEncA, uint16_t wEncB, uint8_t bPotA, uint8_t bPotB,
                         uint8_t* pbEnabKey);
/* Zeroes every I/O word (area and image) and writes the outputs: 0, or 4100
 * without an I/O area. */
NXAPI uint32_t _PlcResetIO(void);
/* The LRB inputs thread (FPGA boards only, one in the whole system). */
NXAPI void InstallRfshPCLRBInputsThread(void);
NXAPI void TerminateRfshPCLRBInputsThread(void);
NXAPI void RfshLRBInput(void);

/* The fast handle of one I/O word, valid in this process until the
 * definitions or the image are rebuilt. */
typedef struct s_fast_io {
    uint16_t type;          /* type code of the I/O entry */
    uint16_t wAdrNodoFPGA;  /* ring address or LRB index; 0xFFFF: none */
    uint8_t* bpTabAnalogIn; /* not used */
    uint16_t* wpMem;        /* the word in the PLC image, null without image */
    uint16_t* wpMemSH;      /* the word in the I/O area */
} s_fast_io;

/* Direct I/O on the descriptor of an IW<n> / QW<n> name: 0, 4100 (no I/O area
 * or table, or an index beyond the table), 4101 (wrong direction or type),
 * the sticky I/O error, or the I/O error word of a failed transaction. */
NXAPI uint32_t IORead(const s_reg* pReg, uint16_t* wpVal);
NXAPI uint32_t RF_IORead(const s_reg* pReg, uint16_t* wpVal);
NXAPI uint32_t IOWrite(const s_reg* pReg, uint16_t wVal);
NXAPI uint32_t RF_IOWrite(const s_reg* pReg, uint16_t wVal);
NXAPI uint32_t IOSet(const s_reg* pReg, uint16_t wMask);
NXAPI uint32_t RF_IOSet(const s_reg* pReg, uint16_t wMask);
NXAPI uint32_t IOReset(const s_reg* pReg, uint16_t wMask);
NXAPI uint32_t RF_IOReset(const s_reg* pReg, uint16_t wMask);
/* Fills the fast handle: 0, 4100, or 4101 for an MI or MQ entry. */
NXAPI uint32_t GetFastIOReg(const s_reg* pReg, s_fast_io* pFastReg);
NXAPI uint32_t FastIOWrite(const s_fast_io* pFastReg, uint32_t iVal);
NXAPI uint32_t FastIOSet(const s_fast_io* pFastReg, uint32_t iMask);
NXAPI uint32_t FastIOReset(const s_fast_io* pFastReg, uint32_t iMask);
NXAPI uint32_t FastIODrive(const s_fast_io* pFastReg, uint32_t iSetMask, uint32_t iResetMask);
/* 0, 4192 (the transaction failed), 4101 or the sticky I/O error. */
NXAPI uint32_t FastIORead(const s_fast_io* pFastReg, uint32_t* piVal);
/* The register's address in this process's area 0, or null. */
NXAPI void* get_rfsh_io_addr(const s_reg* pReg);

/* ---- error texts, system-error ring, user-interface paths, byte scrambler ---- */
/* The code's text: "Task accomplished successfully" for 0, the table's text,
 * or "<Unknown> - Please report to technical assistance" for any other code.
 * Constant texts owned by the library. */
NXAPI const char* GetNxComErrorMsg(uint32_t code);
/* 1 for a code after which an application should end, else 0. */
NXAPI uint32_t GetNxComExitError(uint32_t code);
/* Posts an operator message in the next slot of the ring "cnerr"; silent when
 * the ring is not declared (a null text is posted empty). */
NXAPI void WriteSysErr(uint8_t task, const char* text, uint16_t code);
NXAPI void RF_WriteSysErr(uint8_t task, const char* text, uint16_t code);
/* One message of the ring: 0, 4106 (no ring), 4097 (slot out of the ring),
 * 4098 (empty slot, or a slot being rewritten), or the register error.
 * text: at least 80 bytes; gets at most 79 characters and the NUL. */
NXAPI uint32_t ReadSysErr(int32_t slot, uint8_t* task, char* text, uint16_t* code);

/* One path register for the user interface: the last component of its path
 * (at most 9 characters) and "0" (both empty for a register without a path). */
typedef struct s_prm_path {
    char szName[10];
    char szIndx[10];
} s_prm_path;
/* The chain of base registers enclosing the path, outermost first, ended by
 * -1; a chain of all 10 entries has no end mark. */
typedef struct s_prm_base {
    int32_t PrmBase[10];
} s_prm_base;
/* Fills path[0..n] and base[0..n] for the path registers 0 to n (n the number
 * of path registers): the caller provides n + 1 records of each. 0. */
NXAPI uint32_t UIInitPath(s_prm_path* path, s_prm_base* base);
/* The path register of a name (0xFF when it has none): 0, 4120 (reached
 * through several paths) or the code of the name's resolution. */
NXAPI uint32_t UIGetPath(const char* name, uint8_t* pathReg);

/* Scrambles (and, applied again with the same start, unscrambles) a buffer in
 * place. A scrambler, not encryption: it hides data from a casual look and
 * protects nothing against anyone who has the library. */
NXAPI void CryptBuffer(uint8_t start, void* buffer, uint32_t length);

/* ---- PLC refresh declarations and runners ------------------------------------ */
/* Plc (PLCType) is 0 for the slow PLC and 1 for the fast one; other values
 * give 4101. A declared symbol is a direction letter ("I": area 0 to the PLC
 * image, "Q": image to area 0) and a definition name; "@" and a structure
 * path selects the structure elements that members expand to. Codes: 4097,
 * 4100, 4101, 4105, 4106, 4109, 4110, 4120 and the codes of the name's
 * resolution. A slow start drops every declaration and all generated code. */
NXAPI uint32_t _PlcStartRfshDeclaration(uint32_t MaxRfshDec, int32_t Plc);
NXAPI uint32_t _PlcFreeRfshDeclaration(int32_t Plc);
NXAPI uint32_t _PlcSetRegRfsh(const char* RfshSym, int32_t Plc);
/* Declares ElementToRfsh elements from the index written at the end of
 * Symbol (0 when none); RfshDirection 'I', 'Q' or 0 (nothing declared). */
NXAPI uint32_t _PlcDeclareRfshList(const char* Symbol, int32_t ElementToRfsh, char RfshDirection,
                                   int32_t PLCType);
/* Gives the variable of dwSize bytes at pRsfhAddr a cell in "PLCRETAINAREA"
 * and copies the cell's value into it: 0, 4101 (size 0), 4105 (no address),
 * 4109 (no cell left), 4110. */
NXAPI uint32_t _PlcSetRetainRfsh(void* pRsfhAddr, uint32_t dwSize, int32_t Plc);
NXAPI uint32_t _PlcStopRfshDeclaration(int32_t Plc);
/* Starts the retain cells afresh at the start of "PLCRETAINAREA". */
NXAPI uint32_t InitPlcRetainHeap(void);
/* Run one input / output chunk of the slow refresh code (nothing after the
 * last until the ring refresh rewinds it). */
NXAPI void _PlcRfshRegRead(void);
NXAPI void _PlcRfshRegWrite(void);
/* Copies every retained variable into its cell. */
NXAPI void _PlcRfshRetainAddress(void);

/* ---- PLC symbol information, writers and binding table ----------------------- */
/* One PLC symbol as _PlcGetSymInfo describes it. The writer names are
 * allocated with malloc for the caller, who frees them with free. */
typedef struct s_info {
    long iOff;             /* from area 0 (iBaseReg 0) or from the path register's base */
    long iSize;            /* 1, 2, 4 or 8 */
    int iBaseReg;          /* path register to add, 0 for an absolute symbol */
    int iRfshDirection;    /* 0, or 'I' / 'Q' for an I/O word; read-only variables 'I' */
    int iArrayFlag;        /* 1: the symbol names a whole array */
    long iArrayMaxOff;     /* highest index of the element's array */
    char* DirectReadFunc;  /* always null */
    char* DirectWriteFunc;
    char* DirectSetFunc;
    char* DirectResetFunc;
    long LPar1, LPar2, LPar3, LPar4, LPar5, LPar6;
} s_info;

/* Drops the I/O table, installs the definition file (mode 1) and reads the
 * I/O table file when one is named: 0 or the installation's code. */
NXAPI uint32_t _PlcInitCom(const char* DefcnFileName, const char* IORedirFileName);
NXAPI uint32_t VbInitIO(const char* IORedirFileName);
/* The address bound to a decorated name of the PLC binding table, or null. */
NXAPI void* _PlcGetComFunctionAddress(const char* ComFunctionName, int32_t Len);
/* Symbol: "%" and a name: 0, 4100, 4101, 4105, 4106, 4110, 4120 or the code
 * of the name's resolution. */
NXAPI uint32_t _PlcGetSymInfo(const char* Symbol, s_info* SymInfo, uint32_t dwFlags);
/* InfoPathRegs: 4 longs per path component + 1; InfoBaseRegs: 12 longs per
 * path register (_PlcGetMaxRegs of them) + 1; both end with -1. */
NXAPI uint32_t _PlcPathInfo(const char* SelectPath, long* InfoPathRegs, long* InfoBaseRegs);
/* Entries of each path-register table. */
NXAPI uint32_t _PlcGetMaxRegs(void);
/* *area: base of area 0 in this process; *image: the PLC image's base, or
 * area 0's without an image; the result is *image. */
NXAPI long _GetBaseAddr(long* image, long* area);
/* The writers of retained and checksummed PLC variables: element iOff +
 * iSiz x ArrayIndex + the base of path register iBaseReg (fast table when
 * PLCType is not 0), written to the image (inside it) and to area 0 with the
 * retain or checksum update: 0, 4101 (size), 4105 (register, index or
 * element outside the area). */
NXAPI uint32_t _PlcWriteCheckSumVal(long iOff, long iSiz, long iBaseReg, long PLCType, long ArrayIndex, long Value);
NXAPI uint32_t _PlcSetCheckSumVal(long iOff, long iSiz, long iBaseReg, long PLCType, long ArrayIndex, long Mask);
NXAPI uint32_t _PlcResetCheckSumVal(long iOff, long iSiz, long iBaseReg, long PLCType, long ArrayIndex, long Mask);
NXAPI uint32_t _PlcWriteRetainVal(long iOff, long iSiz, long iBaseReg, long PLCType, long ArrayIndex, long Value);
NXAPI uint32_t _PlcSetRetainVal(long iOff, long iSiz, long iBaseReg, long PLCType, long ArrayIndex, long Mask);
NXAPI uint32_t _PlcResetRetainVal(long iOff, long iSiz, long iBaseReg, long PLCType, long ArrayIndex, long Mask);
NXAPI uint32_t _PlcWriteCheckSumDouble(long iOff, long iSiz, long iBaseReg, long PLCType, long ArrayIndex,
                                       double Value);
NXAPI uint32_t _PlcWriteRetainDouble(long iOff, long iSiz, long iBaseReg, long PLCType, long ArrayIndex,
                                     double Value);

/* ---- fast inputs and the user ISR library --------------------------------- */
/* A handler of a fast input (0 to 3): called with the input number. */
typedef void (*USRISRFUN)(int32_t input);
/* One poll of the four fast inputs: each change matching an armed input's edge
 * runs its handler once (the input is disarmed). The library's "UsrISREnable"
 * runs first. */
NXAPI void UpdateUsrIsrControl(void);
/* Mode 0 masks the input; 1 arms it for its stored edge, 2 for a rising edge,
 * 3 for a falling edge, 4 for the opposite of its stored edge; above 4 nothing.
 * Always 0. */
NXAPI int32_t IsrSetupMode(int32_t input, int32_t mode);
/* Input 0 to 3: handler and user value stored, the input disarmed with edge 0.
 * The input number. */
NXAPI int32_t SetIsrTaratura(USRISRFUN handler, void* user, uint8_t input);
/* 1 when the input's level at the last poll was 1, else 0. */
NXAPI int32_t IsrReadInput(int32_t input);
/* The level that fires the input (1 rising, 0 falling); 0 for a bad input. */
NXAPI int32_t IsrGetEdge(int32_t input);
/* The input's user value; null for a bad input. */
NXAPI void* IsrGetUserP(int32_t input);
/* Loads the user ISR library named by CHA.PATH/ISRDLL (an absolute path):
 * 1 when it is loaded and started, else 0 (the reason on the system-error
 * ring and the console). */
NXAPI int32_t InitUsrIsrDll(void* slaveFunctions);
/* Takes and releases the global lock; nothing else (no hardware interrupt). */
NXAPI void InstallFastInputsIntHandler(void);

/* ---- operator-panel keys ------------------------------------------------------ */
/* Each query refreshes the rows first (from the CN, the keyboard driver or the
 * memory-key device, by channel and board type); a keyboard that cannot be
 * read leaves the last rows. nKey 1: row 0 x 256 + row 1; 2: row 3 x 256 +
 * row 2; 4: row 4; other: 0. */
NXAPI uint16_t GetKeyVal(uint8_t nKey);
/* Row 4's upper four keys (row 4 & 0xF0). */
NXAPI uint8_t ReadPPGKey(void);
/* matrix (128 bytes): byte 8 r + k is 1 when key k of row r is set, else 0. */
NXAPI void GetMatrix(uint8_t* matrix);
/* The memory-key device's 4-bit filter mask: 1 when the device answered (the
 * mask stored when mask is not null), else 0 (always 0 on NT). */
NXAPI int32_t GetWinFilters(uint32_t* mask);
/* Sends mask & 15: 1 when the device accepted it, else 0 (always 0 on NT). */
NXAPI int32_t SetWinFilters(uint32_t mask);

/* ---- driver service control (inside the library only, not exported) -------
 * Used by the board link through the NxCom driver and by the panel keys to
 * install a missing driver. Results are 8-bit booleans (1 success). Console
 * messages go to the process's console (stdout unless the program chose
 * another stream), each ending in a blank and a newline.
 * SetupDriverName: driverLocation (260 characters) = the working directory +
 *   "\" + DriverName + ".sys"; 1 when that file opens for reading.
 * ManageDriver: Function 1 installs (demand-start kernel driver) and starts
 *   the service, answering the start's result; Function 2 stops and removes
 *   it and always answers 1; any other function answers 0.
 * The service-control manager handle of the four steps is the one
 * ManageDriver opened (an opaque pointer of the platform layer). */
#define DRIVER_FUNC_INSTALL 0x01
#define DRIVER_FUNC_REMOVE 0x02
#define DRIVER_NAME_MAX_PATH 260
#ifdef __cplusplus
extern "C" {
#endif
uint8_t SetupDriverName(const char* DriverName, char* driverLocation);
uint8_t ManageDriver(const char* DriverName, const char* ServiceName, uint16_t Function);
uint8_t InstallDriver(void* SchSCManager, const char* DriverName, const char* ServiceExe);
uint8_t StartDriver(void* SchSCManager, const char* DriverName);
uint8_t StopDriver(void* SchSCManager, const char* DriverName);
uint8_t RemoveDriver(void* SchSCManager, const char* DriverName);
#ifdef __cplusplus
}
#endif

#endif /* NXCOM3X_H */
