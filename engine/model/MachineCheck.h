// MachineCheck.h - the check of a machine configuration tree that a host runs
// before it builds the machine: every key is one the engine knows, every value
// the engine reads can be used as the engine reads it, and every address text
// is an address of the memory interface. It also gathers the addresses the
// machine reads, so a host can tell which of its own addresses nothing reads.
//
// Who calls it: zgcfg (prints the issues), zgsim (prints the warnings and
// refuses a machine with errors before it builds it), the tests and the fuzz
// target. One call per loaded tree; it changes nothing in the tree.
//
// Issues:
//   error    the engine would refuse the value (a number it cannot read, a
//            size out of range, a position text it rejects), or would take it
//            silently in a way that cannot be meant (an address text that is
//            not an address where the key needs one, an axis kind that is not
//            PX..RZ, a divider of 0), or the tree has no node at all
//   warning  a key no part of the engine reads (COLLISON for COLLISION), a key
//            that has no effect on this kind of node, a value the engine
//            ignores (CYL=10 without a length), a link to a node that is not
//            there, a colour name the colour file does not define
// Never: throw (every reader error becomes an issue), stop at the first issue,
// change the tree (the reads run on copies of the node configurations).
#pragma once

#include "MCHTree.h"
#include "MemoryAddress.h"

#include <string>
#include <string_view>
#include <vector>

namespace ZemoGph {

struct CfgIssue {
    enum class Severity { Warning, Error };
    Severity severity = Severity::Error;
    int line = 0;         // 1-based line of the node, 0 when unknown
    std::string node;     // complete name of the node ("" for the whole file)
    std::string key;      // "" for an issue of the whole node or file
    std::string message;  // what is wrong, with the text in double quotes
};

struct MachineCheckResult {
    std::vector<CfgIssue> issues;               // in file order
    std::vector<ZemoMem::MemoryAddress> reads;  // every address the machine reads

    int errors() const;
    int warnings() const;
    // True when some address the machine reads shares a byte with the
    // address (for two bit addresses: the same bit).
    bool readsAddress(const ZemoMem::MemoryAddress& address) const;
};

// The memory interface settings the addresses are parsed with (the engine's
// SetMemoryModel), and the lines of the machine's colour file: with them, a
// COL or CUT_COL that names no colour (a default one, one of the lines, a
// preset metal or RRGGBB) is warned; without them colours are not checked.
struct MachineCheckOptions {
    int memoryModel = 0;
    bool hexAddresses = false;
    const std::vector<std::string>* colourLines = nullptr;
    // The machine folder's models/ folder: with it, a stock with no size keys
    // (PLC_SX, PLC_SY, PLC_SZ or CYL) and no model file there is an error, as
    // the host refuses it when it builds the machine; empty: not checked.
    std::string modelFolder;
};

MachineCheckResult checkMachineTree(const MachineTree::MCHTree& tree, const MachineCheckOptions& options = {});

// "FILE:LINE: warning: node "NODE", key "KEY": MESSAGE" (parts left out when
// unknown).
std::string formatIssue(std::string_view file, const CfgIssue& issue);

// Every key of a machine configuration line the engine knows, in the order of
// the documentation.
const std::vector<std::string_view>& machineKeys();

}  // namespace ZemoGph
