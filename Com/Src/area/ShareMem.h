// Layout of "HeadRam", the area every process that loads the library shares:
// a u32 attach count followed by s_ram (1,105,084 bytes in all).
//
// Every field is fixed-width and naturally aligned; no field holds a pointer.
// A link between shared records is a u32 offset from the start of s_ram, 0
// meaning none, so each process may map the area at its own address. The
// compiler checks every size and offset below against the layout the other
// processes (and older builds of the library) rely on.
//
// Written by: the first process builds the pool, ports and channels; every
// process changes queues, counters and channel records under the global lock.
#pragma once

#include "NxTypes.h"

#include <cstddef>

constexpr u32 kNumChannels = 60;       // channel ids 0..59
constexpr u32 kNumChanRecords = 120;   // records 60..119 are local-mode clients
constexpr u32 kNumPorts = 120;
constexpr u32 kNumPackets = 800;
constexpr u32 kPacketDataBytes = 1006; // one frame image
constexpr u32 kPacketHeaderRoom = 11;  // frame header (7), length (2), port, command
constexpr u32 kMaxPacketPayload = 995;
constexpr u32 kMaxIos = 2048;
constexpr u32 kDefcnBytes = 200000;
constexpr u32 kDlWindow = 64;          // frames in each window
constexpr u32 kDlMaxTxQueue = 60;
constexpr u32 kDlRxQueueSize = 300;
constexpr u32 kNoChannel = 0xFFFFFFFFu;

// One queue of packets, linked through s_packet::next.
// offset size field
//  0     4    h_SemHandleIndex  semaphore slot of the high-priority waiters
//  4     4    SemHandleIndex    semaphore slot of the normal waiters
//  8     10   h_SemName         name of the high-priority semaphore
//  18    10   SemName           name of the normal semaphore
//  28    2    h_suspended       threads counted on the high-priority semaphore
//  30    2    suspended         threads counted on the normal semaphore
//  32    4    head              offset of the first packet, 0 when empty
//  36    4    tail              offset of the last packet
struct s_packet_queue {
    i32 h_SemHandleIndex;
    i32 SemHandleIndex;
    char h_SemName[10];
    char SemName[10];
    u16 h_suspended;
    u16 suspended;
    u32 head;
    u32 tail;
};
static_assert(sizeof(s_packet_queue) == 40);
static_assert(offsetof(s_packet_queue, h_suspended) == 28);
static_assert(offsetof(s_packet_queue, head) == 32);

struct s_port {
    s_packet_queue packet_queue;
};
static_assert(sizeof(s_port) == 40);

// One pool element. data holds a frame image: bytes 0-6 frame header room,
// 7-8 u16 length (payload + 4), 9 port, 10 channel command, 11.. payload.
// A packet handle points at data + 11.
struct s_packet {
    u8 data[kPacketDataBytes];
    u8 reserved[2];
    u32 next;  // offset of the next packet in its queue, 0 at the end
};
static_assert(sizeof(s_packet) == 1012);
static_assert(offsetof(s_packet, next) == 1008);

// One channel record (index = channel id; 60..119 local-mode clients).
struct s_chan {
    i32 MaxAvailableRequest;     // request count, 1..60
    i32 nAvailableTxPacket;      // transmit credit
    i32 nAvailableRxPacket;      // receive credit
    u32 ChannelId;               // the record's index, never changed
    i32 ChannelPendingOperation;
    u32 ChannelLiveTime;         // live period ms, 0 = none
    u32 ChannelLiveTimeOut;      // tick at which the channel counts as dead
    i32 ChannelMode;             // 0 synchronous, 1 asynchronous
    i32 ChannelType;             // 0 free, 1 client, 2 server
    i32 ChannelStatus;           // 0 closed, 1 closing, 2 closed by peer, 3 open, 4 opening/listening
    i32 ChannelError;            // 0 none, 1 peer asked to close, 2 nack, 3 link reset / live time-out
};
static_assert(sizeof(s_chan) == 44);

// One selective-repeat instance of the data link (index = channel id).
struct s_datalink_instance {
    i32 Inst;
    i32 MaxTxPackets;
    i32 nTxPackets;
    i32 TxInp;
    i32 TxOutp;
    u32 TxQueue[kDlMaxTxQueue];  // offsets of packets waiting to be framed
    u32 LastTxPacket;
    u32 OutBuf[kDlWindow];       // sent frames not yet acknowledged, by slot
    u32 InBuf[kDlWindow];        // received frames awaiting in-order delivery
    i32 Arrived[kDlWindow];
    u8 AckExpected;
    u8 NextFrameToSend;
    u8 FrameExpected;
    u8 TooFar;
    u8 nBuffered;
    u8 OldestFrame;              // 128 = none
    u8 Seqs[kDlWindow];
    // Our own two bytes, what the engine knows of the peer being in step
    // (DataLink.cpp, peer reset detection); 0 after every reset:
    u8 Unanswered;               // retransmissions of the oldest frame since the peer's last in-step frame
    u8 OutOfStep;                // out-of-step frames of the peer since then, counted after such a retransmission
    u32 AckTimer[kDlWindow];     // retransmission deadline per slot, 0 = stopped
    u32 AuxTimer;                // delayed-ack deadline, 0 = stopped
    u32 LowestTimer;
    i32 NoNak;
    i32 NetworkLayerStatus;
    u32 Next;                    // offset of the next active instance
};
static_assert(sizeof(s_datalink_instance) == 1380);
static_assert(offsetof(s_datalink_instance, TxQueue) == 20);
static_assert(offsetof(s_datalink_instance, AckExpected) == 1032);
static_assert(offsetof(s_datalink_instance, Seqs) == 1038);
static_assert(offsetof(s_datalink_instance, AckTimer) == 1104);
static_assert(offsetof(s_datalink_instance, Next) == 1376);

// Statistics of the data link, in their shared order.
struct TS_DATALINK_STATS {
    u32 TotalBytesSent;
    u32 TotalBytesReceived;
    i32 DataSent;
    i32 DataRetransmitted;
    i32 Retransmitting;
    i32 DataLost;
    i32 DataNotLost;
    i32 GoodDataRecd;
    i32 CksumDataRecd;
    i32 AcksSent;
    i32 AcksLost;
    i32 AcksNotLost;
    i32 GoodAcksRecd;
    i32 CksumAcksRecd;
    i32 Timeouts;
    i32 AckTimeouts;
};
static_assert(sizeof(TS_DATALINK_STATS) == 64);

struct TS_DATALINK_INFO {
    u8 DataLinkVersion;
    u8 SyncRequest;
    u8 bStepUnderWay;            // 1 while a program other than the channel server steps
                                 // (under the lock): found set, that program died in it
    u8 reserved0;
    i32 Synconized;
    i32 bCheckTimeout;
    u32 Tick;
    u32 TimeoutInterval;
    u32 AuxTimeoutInterval;
    u32 SyncTimeoutInterval;
    u32 MaxDataSize;
    u32 SyncTimer;
    u32 AuxTimer;
    u32 LowestTimer;
    char LastFatalErrorMsg[255];
    u8 reserved1;
    i32 RxQueueSize;
    i32 nRxFrames;
    u32 RxInp;
    u32 RxOutp;
    u32 LastRxFrame;
    s_datalink_instance DataLinkInstance[kNumChannels];
    u32 DataLinkInstanceHead;
    u32 DataLinkInstanceTail;
    u32 DataLinkInstanceCurr;
    u32 pDataLinkInstanceTimerToUpDate;
    u32 PrintDebugInfo;
    TS_DATALINK_STATS Stats;
};
static_assert(offsetof(TS_DATALINK_INFO, LastFatalErrorMsg) == 44);
static_assert(offsetof(TS_DATALINK_INFO, RxQueueSize) == 300);
static_assert(offsetof(TS_DATALINK_INFO, DataLinkInstance) == 320);
static_assert(offsetof(TS_DATALINK_INFO, PrintDebugInfo) == 83136);
static_assert(sizeof(TS_DATALINK_INFO) == 83204);

struct s_ram {
    u8 HeadCramReady;                 // 0xAA once the first InitBoard succeeded
    u8 HeadRamReady;                  // 0xAA once pool, ports and channels are built
    u8 bServedArea;                   // 1: built for a channel server (a remote link)
    u8 bServerStartUp;                // 1 while the channel server's start-up runs: a
                                      // conn_nak meanwhile is its result (ComErrorCode)
    u32 hComDevice;
    i32 bApplicationServerExitRequest;
    i32 bLRBServerExitRequest;
    i32 bLRBServerPresent;
    u32 hPortPrivate;                 // default channel ids, kNoChannel when none
    u32 hPortProgFlash;
    u32 hPortRemoteFileSystem;
    u32 hPortComSync;
    u32 ChksumWriteCount;             // checksummed writes so far (all processes, wraps);
                                      // a save compares it around its verification
    u16 total_packets;
    u16 n_packets;
    s_packet_queue free_packets_queue;
    s_chan chan_array[kNumChanRecords];
    s_port port_array[kNumPorts];
    s_packet packet_buf[kNumPackets];
    u8 myself_board;
    u8 bLRBId;                        // 15 none, 11 FPGA board, 3 other board
    u16 made_packets;                 // packets of packet_buf the pool has handed out at
                                      // least once; the others were never used (their
                                      // bytes mean nothing) and are made, in index
                                      // order, when the free queue is empty
    u32 LRBAddress;
    u32 PagedMemoryAddress;
    i32 InitCNMBox;
    u8 io_phis_status[kMaxIos];
    i32 bRfshLRBInputsThread;
    u32 dwRemoteDefcnSharedAddress;
    u32 dwRemoteDefcnImageAddress;
    u32 dwRemoteFreeSharedSpace;
    u32 pCramRetainStatusAddress;
    u32 pCramRetainCheckAddress;
    u32 pCramSharedStartAddress;
    u32 SharedCheckOffset;            // area-0 offset of "SHCHK" + 1, 0 = none
    u32 ComErrorCode;
    i32 nCloseChannelDelay;
    u32 MaxImageOffSet;
    u32 MaxRamSharedOffSet;
    TS_DATALINK_INFO sDataLinkInfo;
    char defcn[kDefcnBytes];
};
static_assert(offsetof(s_ram, hComDevice) == 4);
static_assert(offsetof(s_ram, ChksumWriteCount) == 36);
static_assert(offsetof(s_ram, total_packets) == 40);
static_assert(offsetof(s_ram, free_packets_queue) == 44);
static_assert(offsetof(s_ram, chan_array) == 84);
static_assert(offsetof(s_ram, port_array) == 5364);
static_assert(offsetof(s_ram, packet_buf) == 10164);
static_assert(offsetof(s_ram, myself_board) == 819764);
static_assert(offsetof(s_ram, LRBAddress) == 819768);
static_assert(offsetof(s_ram, io_phis_status) == 819780);
static_assert(offsetof(s_ram, bRfshLRBInputsThread) == 821828);
static_assert(offsetof(s_ram, MaxRamSharedOffSet) == 821872);
static_assert(offsetof(s_ram, sDataLinkInfo) == 821876);
static_assert(offsetof(s_ram, defcn) == 905080);
static_assert(sizeof(s_ram) == 1105080);

// The named mapping "HeadRam": the attach count, then s_ram.
struct HeadRamArea {
    u32 attachCount;
    s_ram ram;
};
constexpr u32 kHeadRamBytes = 1105084;
static_assert(sizeof(HeadRamArea) == kHeadRamBytes);
static_assert(offsetof(HeadRamArea, ram) == 4);
