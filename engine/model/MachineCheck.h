// MachineCheck.h - the check of a machine configuration tree that a host runs
// before it builds the machine: every key is one the engine knows, every value
// the engine reads can be used as the engine reads it, and every address text
// is an address of the memory interface. It also gathers the addresses the
// machine reads, so a host can tell which of its own addresses nothing reads.
//
// Who calls it: zgcfg (prints the issues), zgsim (prints the warnings and
// refuses a machine with errors before it builds it), the tests and the fuzz
// targets. One call per loaded tree; it changes nothing in the tree. The
// folder form (checkMachineFolder) also reads the files the tree names: the
// text of machine.cfg itself, the colour file, every model file and the tool
// database, each issue naming its own file.
//
// Issues:
//   error    the engine would refuse the value (a number it cannot read, a
//            size out of range, a position text it rejects), or would take it
//            silently in a way that cannot be meant (an address text that is
//            not an address where the key needs one, an axis kind that is not
//            PX..RZ, a divider of 0), or the tree has no node at all; a
//            size of 0 or less, a placement beyond the machine's reach, an
//            address outside the memory image; a collision group on a node
//            that has no solid; a control character in machine.cfg; a model
//            file that cannot be read or has a point beyond the reach; a
//            colour opacity outside 0 to 1; a tool database line the engine
//            refuses
//   warning  a key no part of the engine reads (COLLISON for COLLISION), a key
//            that has no effect on this kind of node, a value the engine
//            ignores (CYL=10 without a length), a link to a node that is not
//            there, a colour name the colour file does not define, a colour
//            the colour parser draws grey, a model the engine repairs
//            (faces turned over, gaps closed), bytes that are not UTF-8
// Never: throw (every reader error becomes an issue), stop at the first issue,
// change the tree (the reads run on copies of the node configurations).
#pragma once

#include "MCHTree.h"
#include "MemoryAddress.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ZemoGph {

struct CfgIssue {
    enum class Severity { Warning, Error };
    Severity severity = Severity::Error;
    int line = 0;         // 1-based line of the node, 0 when unknown
    std::string node;     // complete name of the node ("" for the whole file)
    std::string key;      // "" for an issue of the whole node or file
    std::string message;  // what is wrong, with the text in double quotes
    std::string file;     // the file the issue is in; "" for the machine configuration
};

// The machine's reach: no size or placement of a machine goes beyond this
// many millimetres from its origin (the range of the engine's size reads).
inline constexpr double kMachineReachMm = 100000.0;
// The largest memory image a host provides: an address beyond it is read by
// nothing.
inline constexpr std::uint64_t kMemoryImageMaxBytes = std::uint64_t{64} << 20;

struct MachineCheckResult {
    std::vector<CfgIssue> issues;               // in file order
    std::vector<ZemoMem::MemoryAddress> reads;  // every address the machine reads
    // The model file of every node that has one (complete name, file), in
    // file order; filled when the options name a model folder.
    std::vector<std::pair<std::string, std::string>> models;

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

// A machine folder as a host reads it.
struct MachineFolder {
    std::string cfgFile;       // machine.cfg
    std::string colourFile;    // "" when the machine has none
    std::string modelFolder;   // the folder of the NAME.stl models
    std::string databaseFile;  // the tool database, "" when none
    int memoryModel = 0;
    bool hexAddresses = false;
};

struct MachineFolderCheck {
    MachineCheckResult result;
    std::vector<std::string> colourLines;  // the colour file's lines as the engine is given them
};

// The whole folder: the bytes of machine.cfg (a control character is an
// error, bytes that are not UTF-8 a warning), its tree (checkMachineTree with
// the colours and models), every model file a node takes (a file that cannot
// be read or has a point beyond the reach is an error; faces the engine turns
// over and gaps it closes are warned), every colour line and the tool
// database. Never throws; a file that cannot be read is an issue.
MachineFolderCheck checkMachineFolder(const MachineFolder& folder);

// The lines of a colour file (lines[i] is line i + 1 of `file`), each judged
// as the engine's colour parser reads it; empty lines are skipped.
void checkColourLines(const std::vector<std::string>& lines, const std::string& file, MachineCheckResult& result);

// The text of a machine configuration file (its bytes as stored): a control
// character is an error with its line, text that is not UTF-8 a warning.
void checkMachineText(std::string_view bytes, MachineCheckResult& result);

// The bytes of one model file (STL) of a node, as the host loads it and the
// kit makes a solid of it: unreadable, empty or with a point beyond the reach
// is an error, a repair (gaps closed, faces turned over) a warning, and so is
// a fixture model that stays open. True when an issue was added.
bool checkModelData(const std::string& node, const std::string& file, const std::string& bytes, bool isStock,
                    MachineCheckResult& result);

// "FILE:LINE: warning: node "NODE", key "KEY": MESSAGE" (parts left out when
// unknown; the issue's own file when it names one).
std::string formatIssue(std::string_view file, const CfgIssue& issue);

// Every key of a machine configuration line the engine knows, in the order of
// the documentation.
const std::vector<std::string_view>& machineKeys();

}  // namespace ZemoGph
