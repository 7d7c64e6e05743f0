/* The exported C interface of NxCom3x: the global lock, the semaphore table,
 * the shared areas, the packet pool, the port queues and the block transfer on
 * ports.
 *
 * Callers: the control's PC programs (through the shared library) and every
 * later module of the library. Every function may be called from any thread of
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

#endif /* NXCOM3X_H */
