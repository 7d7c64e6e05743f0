// The wake-up of a sender that waits for credit on a channel: one named
// auto-reset event per channel id ("TxCredit%d"), set wherever credit comes
// back to the channel (the data link's acknowledgement of a frame, a local
// partner taking a packet off its port) and wherever the channel changes so
// that a waiting send must look again (an error, new limits). The waiter may
// live in another process than the one that returns the credit.
//
// Callers: the data link's channel sink and the port reader (creditReturned,
// once per returned credit: one atomic store and, only when a sender sleeps,
// one futex wake), the channel layer's error and limit changes, the block
// transfer's sender (waitCredit), process detach (closeCreditWakes).
// Never: be relied on as a count: a waiter looks at the credit again after
// every wake and before every wait.
#pragma once

#include "NxTypes.h"
#include "Win32.h"

// Wakes a sender that waits for credit on channel id ch (a record of 60 or
// above is the local-mode client of channel id record - 60).
void creditReturned(u32 record);
// The same from a caller that holds the global lock, under which every
// waiter looks at the credit again after each wake-up: an event that is
// already set is left as it is (one load instead of an atomic exchange).
void creditReturnedHeld(u32 record);
// Sleeps until creditReturned for the record's channel id in any process,
// or at most timeoutMs (Win::kInfinite = no limit). True when woken.
bool waitCredit(u32 record, u32 timeoutMs);
// Closes this process's handles of the events (process detach).
void closeCreditWakes();
