// The NxCom driver's device extension and the pieces its files share: the
// board window as the board protocol's accessor (over READ_REGISTER_* and
// WRITE_REGISTER_*), the parallel ports as the parallel protocol's accessor
// (over READ_PORT_UCHAR / WRITE_PORT_UCHAR), and the read and write routines
// of the three link modes.
//
// Callers: the driver's own files. Never: reach the window or the ports
// other than through the kernel's accessors.
#pragma once

#include "BoardProtocol.h"
#include "LptProtocol.h"
#include "NtKernel.h"

// The board window in physical memory.
constexpr LONGLONG kBoardWindowPhys = 0xC0000;
constexpr SIZE_T kBoardWindowBytes = 0x20000;

// Link modes.
constexpr UCHAR kModeFpga = 1;      // FPGA board mailbox (optical node)
constexpr UCHAR kModeDualPort = 2;  // dual-port RAM mailbox
constexpr UCHAR kModeParallel = 3;  // parallel port

// The board-type probe: a write of fewer than 7 bytes {0xA5, channel type}.
constexpr UCHAR kProbeMagic = 0xA5;
constexpr ULONG kProbeBelow = 7;

typedef struct _DEVICE_EXTENSION {
    PUCHAR WindowBase;                 // the mapped 128 KB window (a kernel token)
    UCHAR Mode;
    volatile UCHAR* StartupMailbox;    // the mailbox base during start, then RxReady
    UCHAR FpgaNode;                    // the optical node found by the probe (255 before)
    volatile USHORT* DpAddressRegister;
    volatile USHORT* DpDataRegister;
    USHORT BytesRead;                  // the last read request's count
    USHORT BytesWritten;               // the last write request's count
    volatile UCHAR* MailboxBase;
    volatile USHORT* RxReady;
    volatile USHORT* TxReady;
    volatile UCHAR* RxFrame;
    volatile UCHAR* TxFrame;
    volatile UCHAR StopFlag;           // set at unload: ends the waits and the parallel loops
    LIST_ENTRY RequestList;
    KSPIN_LOCK RequestLock;
    IO_CSQ Csq;
    Board::WindowAccess Window;        // the board protocol's view of WindowBase
    Lpt::PortAccess Ports;             // the parallel protocol's view of the ports
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

// Fills Window and Ports for the extension.
void NxComInitAccess(PDEVICE_EXTENSION ext);
BOOLEAN NxComStopped(PDEVICE_EXTENSION ext);

// Reads (buffer of at least 1,006 bytes) and writes (7 .. 1,006 bytes) by
// mode; *bytes is the count delivered or accepted.
NTSTATUS DPRead(PDEVICE_EXTENSION ext, PUCHAR buffer, ULONG* bytes);
NTSTATUS FBRRead(PDEVICE_EXTENSION ext, PUCHAR buffer, ULONG* bytes);
NTSTATUS LPTRead(PDEVICE_EXTENSION ext, PUCHAR buffer, ULONG* bytes);
NTSTATUS DPWrite(PDEVICE_EXTENSION ext, const UCHAR* buffer, ULONG length, ULONG* bytes);
NTSTATUS FBRWrite(PDEVICE_EXTENSION ext, const UCHAR* buffer, ULONG length, ULONG* bytes);
NTSTATUS LPTWrite(PDEVICE_EXTENSION ext, const UCHAR* buffer, ULONG length, ULONG* bytes);
// The dual-port RAM test of the start: complement, delay, compare, restore,
// delay, compare.
BOOLEAN TestDpRam(PDEVICE_EXTENSION ext);
