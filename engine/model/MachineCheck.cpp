// MachineCheck.cpp - the host-side check of a machine configuration tree
// (see MachineCheck.h). The reads mirror the engine's object builders: the
// same node kinds (id place, tool, stock, runtime object, axis), the same
// MachineConfiguration conversions and the same memory-interface parsers, so
// a value the builders refuse is an error here too.
//
// Who calls it: checkMachineTree from zgcfg, zgsim, the tests and the fuzz
// target. Load time only; no kit call, no memory image.
#include "MachineCheck.h"

#include "CfgText.h"
#include "ColourNames.h"
#include "CommonFunctions.h"
#include "MemManager.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>

namespace ZemoGph {

using MachineTree::MCHTree;
using MachineTree::MCHTreeNode;
using ZemoMem::MemoryAddress;

namespace {

// The keys of a machine configuration line, in the order of the documentation.
const std::vector<std::string_view> kKeys = {
    "COPY_FROM", "CYL", "BOX", "VECTORX", "VECTORY", "VECTORZ", "ROTX", "ROTY", "ROTZ",
    "OFSX", "OFSY", "OFSZ", "OFSX+", "OFSY+", "OFSZ+", "PVECTORX", "PVECTORY", "PVECTORZ",
    "NO_ROT_OFSX", "NO_ROT_OFSY", "NO_ROT_OFSZ", "ADD_ROT_X", "ADD_ROT_Y", "ADD_ROT_Z",
    "FIX_ROTX", "FIX_ROTY", "FIX_ROTZ", "MODEL_OFSX", "MODEL_OFSY", "MODEL_OFSZ",
    "MODEL_ROTX", "MODEL_ROTY", "MODEL_ROTZ", "RELATIVE_TO_PARENT", "CENTER_TO_ZERO",
    "SKIP_SETSOLIDAXES", "CLEAN", "CREATE_DUMMY", "DUMMY_VISIBLE", "OFS_PCENTER", "POFS",
    "PARENT_DIR_AND_POS", "LIBRARY_OBJECT", "BASE_ADDRESS", "DEVICE_HOLDER", "STOCK_HOLDER",
    "COL", "PCOL", "TCOL", "CUT_COL", "EDGES_COL", "SHOW", "HIDE", "HIDDEN", "HIDE_DURING_CREATION",
    "COLLISION", "SECOND_COLLISION", "PARENT_COLLISION", "PARENT_SECOND_COLLISION",
    "BASE_COLLISION", "BASE_SECOND_COLLISION", "HIDDEN_NO_COLLISION", "CLASH_TOLLERANCE",
    "CLASH_TOLL", "RAPID_COLLISION", "PLC_R", "VAR_R", "PLC_V", "PLC_L", "PLC_W", "PLC_F",
    "PLC_SX", "PLC_SY", "PLC_SZ", "PLC_S_CENTER", "PLC_ID", "HOLDER_ID", "UPDATE", "MENU",
    "TOOL", "STOCK", "BALLEND_TOOL", "BULLNOSE_TOOL", "TOLLERANCE", "TOLL", "RIGHT_REF_X",
    "TOP_REF_Y", "UP_REF_Z", "ID", "CHECK_SPLIT", "REMOVE_CHIP", "NO_REPOS_ON_UPDATE",
    "NO_REPOSITION_ON_UPDATE", "DEVICE", "STOCK_AREA", "INTERNALUSE_POF_POFS",
    "PARENT_OF_PARENT_DIR_AND_POS",
};

// Keys that place a node: each within the machine's reach.
const char* const kPlacementKeys[] = {
    "OFSX", "OFSY", "OFSZ", "OFSX+", "OFSY+", "OFSZ+", "NO_ROT_OFSX", "NO_ROT_OFSY", "NO_ROT_OFSZ",
    "MODEL_OFSX", "MODEL_OFSY", "MODEL_OFSZ",
};
const char* const kNumberKeys[] = {
    "ROTX", "ROTY", "ROTZ", "OFSX", "OFSY", "OFSZ", "OFSX+", "OFSY+", "OFSZ+",
    "NO_ROT_OFSX", "NO_ROT_OFSY", "NO_ROT_OFSZ", "ADD_ROT_X", "ADD_ROT_Y", "ADD_ROT_Z",
    "FIX_ROTX", "FIX_ROTY", "FIX_ROTZ", "MODEL_OFSX", "MODEL_OFSY", "MODEL_OFSZ",
    "MODEL_ROTX", "MODEL_ROTY", "MODEL_ROTZ", "CLASH_TOLLERANCE", "CLASH_TOLL", "TOLLERANCE", "TOLL",
};
const char* const kVectorKeys[] = {"VECTORX", "VECTORY", "VECTORZ", "PVECTORX", "PVECTORY", "PVECTORZ"};
// These must fit in 16 bits, -32768 to 32767, and unlike the number keys they may not be
// variables.
const char* const kInt16Keys[] = {"BASE_ADDRESS", "BASE_COLLISION", "BASE_SECOND_COLLISION", "STOCK_AREA"};
// Kept apart because a group may be empty or carry options after a "/", which a plain integer read
// would refuse.
const char* const kGroupKeys[] = {"COLLISION", "SECOND_COLLISION", "PARENT_COLLISION", "PARENT_SECOND_COLLISION"};
const char* const kInt32Keys[] = {"STOCK_HOLDER", "ID"};
// The error text in specialFunctions spells these names out, so a new one has to be added in both
// places.
const char* const kSpecialFunctions[] = {"STOCKS_TOUCH", "COLLISION_ENABLE", "LOAD_MW", "SAVE_MW"};

// The values are bits, because a node can be several kinds at once: a tool that is also a stock is
// 2 | 4 = 6. kindOf returns kIdPlace, kAxis and kOther on their own.
enum Kind : unsigned { kIdPlace = 1, kTool = 2, kStock = 4, kRuntime = 8, kAxis = 16, kOther = 32 };

constexpr const char* kRuntimeObject = "a runtime object (a node with CYL, PLC_SX, PLC_SY or PLC_SZ)";

// Keys that only one or a few kinds of node read.
struct KindKey {
    const char* key;
    // A mask of Kind bits. The key is accepted if the node has at least one of them.
    unsigned kinds;
    const char* readBy;
};
// A key that only some kinds read needs a row here to be warned about elsewhere. It must also be
// in kKeys, or it is reported as unknown.
const KindKey kKindKeys[] = {
    {"BALLEND_TOOL", kTool, "a tool"},
    {"BULLNOSE_TOOL", kTool, "a tool"},
    {"CUT_COL", kTool, "a tool"},
    {"RIGHT_REF_X", kStock, "a stock"},
    {"TOP_REF_Y", kStock, "a stock"},
    {"UP_REF_Z", kStock, "a stock"},
    {"CHECK_SPLIT", kStock, "a stock"},
    {"REMOVE_CHIP", kStock, "a stock"},
    {"RAPID_COLLISION", kStock, "a stock"},
    {"ID", kStock, "a stock"},
    {"UPDATE", kRuntime, kRuntimeObject},
    {"BOX", kRuntime, kRuntimeObject},
    {"PLC_S_CENTER", kRuntime, kRuntimeObject},
};

// Levenshtein distance kept in a single row: after pass i, row[j] is the cost of turning the first
// i characters of `a` into the first j of `b`. "TOL" and "TOOL" are 1 apart.
size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // The upper left value has to be saved before row[0] is overwritten; in the inner loop
        // `up` does the same for the next column.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            // The three candidates are a deletion, an insertion, and a replacement that costs
            // nothing when the characters match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The name of `names` nearest to a text (at most two edits away), or "".
template <class Names>
std::string_view nearest(std::string_view text, const Names& names) {
    // A text this long is near none of the names (and its distance is not
    // worth the time).
    if (text.size() > 40) return {};
    std::string_view best;
    // Starting at 3 with a strict comparison lets through distances of 0 to 2. When two names are
    // equally near, the earlier one in the list stays.
    size_t bestDistance = 3;
    // The views point into the container, and so does the result. `names` must therefore outlive
    // what is returned.
    for (std::string_view k : names) {
        if (k == text) return k;
        // The distance is at least the difference of the lengths.
        if (text.size() + 2 < k.size() || k.size() + 2 < text.size()) continue;
        const size_t d = editDistance(text, k);
        if (d < bestDistance) {
            bestDistance = d;
            best = k;
        }
    }
    return best;
}

// The known key nearest to an unknown one (case differences count as close),
// or "" when none is near.
std::string_view nearestKey(std::string_view key) {
    // The cut bounds the copying for a very long key. The length test below uses the original key,
    // so a cut key is never compared.
    std::string upper(key.substr(0, std::min<size_t>(key.size(), 41)));
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The result points into kKeys and not into `upper`, so it stays valid after return. "plc_r"
    // gives "PLC_R" at distance 0.
    return key.size() > 40 ? std::string_view{} : nearest(upper, kKeys);
}

// The comparison respects case, so "plc_r" is unknown and gets the capital form as a suggestion.
bool isKnownKey(std::string_view key) { return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end(); }

// Checks one node and adds what it finds to the shared result. Problems in values are recorded as
// issues instead of thrown, so one pass over the tree can report many of them.
class NodeChecker {
public:
    NodeChecker(const MCHTree& tree, const MCHTreeNode& node, const MachineCheckOptions& options,
                MachineCheckResult& result)
        : tree_(tree), node_(node), cfg_(node.Cfg), options_(options), result_(result) {
        // The memory model must be set before any address is parsed through mem_. address() uses
        // the static parser with the same two options, so both paths judge a text alike.
        mem_.SetMemoryModel(options.memoryModel, options.hexAddresses);
        mem_.SetAsReadAddress();
    }

    // modelFile must run before stockModel and collisionSolid, since both decide by the model_ it
    // sets. The other steps mainly follow the groups of keys.
    void run() {
        keys();
        numbers();
        const unsigned kind = kindOf();
        // An id place builds its tools, stocks and devices from the part
        // program's database, with the node's keys as their template.
        if (!(kind & kIdPlace)) kindKeys(kind);
        // For an id place kindOf returns that bit alone, so its size and position keys are not
        // checked as those of a finished object.
        if (kind & (kTool | kStock | kRuntime)) objectKeys(kind);
        if (kind & kAxis) axis();
        if (kind & kIdPlace) idPlace();
        modelFile();
        if ((kind & kStock) && !(kind & kIdPlace)) stockModel();
        if (!(kind & (kIdPlace | kTool | kStock | kRuntime))) collisionSolid();
        colours();
        links();
        holders();
        specialFunctions();
        copyFrom();
    }

private:
    void issue(CfgIssue::Severity s, std::string_view key, std::string message) {
        // The file field stays empty, and formatIssue then uses the file name its caller passes.
        result_.issues.push_back({s, node_.SourceLine(), node_.CompleteName, std::string(key), std::move(message), ""});
    }
    void error(std::string_view key, std::string message) { issue(CfgIssue::Severity::Error, key, std::move(message)); }
    void warning(std::string_view key, std::string message) {
        issue(CfgIssue::Severity::Warning, key, std::move(message));
    }

    // Runs one read as the engine does; a reader error becomes an issue.
    void guard(std::string_view key, const std::function<void()>& read) {
        try {
            read();
        } catch (const CfgError& e) {
            // A part of the value (the divider of an axis, its origin shift)
            // is named before its text.
            const std::string part = e.key().empty() || e.key() == key ? "" : e.key() + " ";
            // A bad divider "abc" in PLC_R reads: divider "abc" is not a number. If the error
            // names the checked key itself, or no key, only the text is shown.
            error(key, part + "\"" + e.text() + "\"" +
                           (e.kind() == CfgError::Kind::Overflow ? " is out of range" : " is not a number"));
        } catch (const ZemoMem::MemTextError& e) {
            // Memory parser errors bring their own wording. Exceptions of other types are not
            // caught and end the check.
            error(key, e.what());
        }
    }

    // An address text where the key needs one: the address, read or written.
    bool address(std::string_view key, std::string_view text, bool write, MemoryAddress& out) {
        std::string why;
        if (!ZemoMem::MemManager::ParseAddress(text, options_.memoryModel, options_.hexAddresses, write, out, &why)) {
            error(key, "\"" + std::string(text) + "\" is not an address: " + why);
            return false;
        }
        // An address outside the image is an error and is not recorded as read.
        if (!inImage(key, text, out)) return false;
        // Just read addresses go into `reads`, the list readsAddress searches; a written one is
        // checked but not recorded.
        if (!write) result_.reads.push_back(out);
        return true;
    }

    // An address the memory image holds (a host's image is at most
    // kMemoryImageMaxBytes); an error names the address otherwise.
    bool inImage(std::string_view key, std::string_view text, const MemoryAddress& a) {
        // `end` is one past the last byte, in 64 bits so that an address near the 32-bit limit
        // cannot wrap. A type of 0 bytes counts as one. Four bytes starting at
        // kMemoryImageMaxBytes - 4 just fit; one byte later they do not.
        const std::uint64_t end = std::uint64_t{a.Address} + std::max<u32>(1, ZemoMem::memTypeBytes(a.Type));
        if (end <= kMemoryImageMaxBytes) return true;
        error(key, "\"" + std::string(text) + "\": the address lies outside the memory image (bytes 0 to " +
                       std::to_string(kMemoryImageMaxBytes - 1) + ")");
        return false;
    }

    void keys() {
        // Goes through the fields in order, so a repeated unknown key is reported once for each
        // time it appears.
        for (size_t i = 0; i < cfg_.Commands.size(); ++i) {
            const std::string& key = cfg_.Commands[i];
            if (key.empty()) {
                warning("", "an empty field (two commas in a row) is ignored");
                continue;
            }
            if (isKnownKey(key)) continue;
            const std::string_view near = nearestKey(key);
            warning(key, near.empty() ? "unknown key: no part of the engine reads it"
                                      : "unknown key: no part of the engine reads it (did you mean \"" +
                                            std::string(near) + "\"?)");
        }
    }

    void numbers() {
        // Shared by all the reads below. The lambdas capture it by reference, which works because
        // guard runs them at once.
        std::string v;
        for (const char* key : kNumberKeys)
            if (cfg_.TryGetValue(key, v) && !MachineConfiguration::IsVariable(v))
                guard(key, [&] { cfg_.ToDouble(key, v); });
        for (const char* key : kPlacementKeys)
            if (cfg_.TryGetValue(key, v) && !MachineConfiguration::IsVariable(v))
                guard(key, [&] { reach(key, v, cfg_.ToDouble(key, v)); });
        // A text that does not split into x/y/z is just a warning, because the axis builder keeps
        // its default vector. A part that is not a number raises an error through guard.
        for (const char* key : kVectorKeys) {
            if (!cfg_.TryGetValue(key, v) || MachineConfiguration::IsVariable(v)) continue;
            guard(key, [&] {
                double x = 0, y = 0, z = 0;
                if (!cfg_.SplitVectorValues(v, x, y, z, key))
                    warning(key, "\"" + v + "\" is not x/y/z: the default vector stays");
            });
        }
        for (const char* key : kInt16Keys)
            if (cfg_.TryGetValue(key, v)) guard(key, [&] { cfg_.ToInt16(key, v); });
        for (const char* key : kGroupKeys) {
            // The "1" is the group of a key without a value, as in the engine's own group reader.
            if (!cfg_.TryGetValue(key, v, "1")) continue;
            // The extraction changes its argument, so it works on a copy. From "3/x" the number
            // checked is "3".
            std::string head = v;
            head = CommonFunctions::ExtractStringFromOptions(head);
            guard(key, [&] { cfg_.ToInt16(key, head); });
        }
        for (const char* key : kInt32Keys)
            if (cfg_.TryGetValue(key, v)) guard(key, [&] { cfg_.ToInt32(key, v); });
        if (cfg_.TryGetValue("EDGES_COL", v) && !isHexColour(v))
            warning("EDGES_COL", "\"" + v + "\" is not a colour RRGGBB: the edges are drawn grey");
        // Splits the value into name and option. Only the option, the opacity, has to be a number,
        // and it may be missing.
        if (cfg_.TryGetValue("TCOL", v)) {
            std::string name = v;
            const std::string opacity = CommonFunctions::ExtractOptionFromString(name);
            if (!opacity.empty()) guard("TCOL", [&] { cfg_.ToDouble("TCOL", opacity); });
        }
    }

    // A number that places the node: within the machine's reach.
    void reach(std::string_view key, std::string_view text, double v) {
        // The limit itself is allowed, in both directions. A NaN fails the comparison and is
        // reported as well.
        if (std::fabs(v) <= kMachineReachMm) return;
        error(key, "\"" + std::string(text) + "\" places the node beyond the machine's reach (" +
                       CfgText::formatDouble(kMachineReachMm) + " mm from its origin)");
    }

    // The node's model file (models/COMPLETE.stl, else models/NAME.stl), as
    // the host takes it; recorded for the folder check.
    void modelFile() {
        // Without a model folder model_ stays empty, and the two checks that depend on it are
        // skipped too.
        if (options_.modelFolder.empty()) return;
        const std::filesystem::path folder(options_.modelFolder);
        std::error_code ec;
        // The complete name is tried first and the first file found wins, the same order as when
        // the folder is loaded. An empty name is passed over, as it would look for ".stl".
        for (const std::string& name : {node_.CompleteName, node_.Name}) {
            if (name.empty() || !std::filesystem::is_regular_file(folder / (name + ".stl"), ec)) continue;
            model_ = (folder / (name + ".stl")).string();
            result_.models.emplace_back(node_.CompleteName, model_);
            return;
        }
    }

    std::string noModelText() const {
        return "no model file (" + (std::filesystem::path(options_.modelFolder) / (node_.CompleteName + ".stl")).string() +
               " nor " + node_.Name + ".stl)";
    }

    // A stock takes its shape from its size keys or from its model file.
    void stockModel() {
        if (options_.modelFolder.empty() || !model_.empty()) return;
        // Presence of one key is enough here; whether its value is a usable size is checked in
        // objectKeys.
        for (const char* key : {"PLC_SX", "PLC_SY", "PLC_SZ", "CYL"})
            if (cfg_.ContainsKey(key)) return;
        // The key is left empty, because the fault is that several keys are absent and none of
        // them can be named as the cause.
        error("", "stock has " + noModelText() + " and no size keys (PLC_SX, PLC_SY, PLC_SZ or CYL)");
    }

    // A machine part takes part in collisions through the solids of its
    // model (or of the node it copies): a collision group on a node without
    // any is never checked, so the machine would crash unseen.
    void collisionSolid() {
        if (options_.modelFolder.empty() || !model_.empty()) return;
        std::string v;
        // A node that copies an existing one gets its solids from there. A COPY_FROM to an unknown
        // name does not count.
        if (cfg_.TryGetValue("COPY_FROM", v) && tree_.FindNodeWithName(v)) return;
        // A configuration checked without its machine folder's models (no
        // models/ folder at all) may get its solids from its host: warned.
        std::error_code ec;
        const bool folder = std::filesystem::is_directory(options_.modelFolder, ec);
        // Stops at the first group key found, so a node with several groups gives one issue.
        for (const char* key : kGroupKeys)
            if (cfg_.ContainsKey(key)) {
                issue(folder ? CfgIssue::Severity::Error : CfgIssue::Severity::Warning, key,
                      "the node has " + noModelText() + " and no other solid: its collision group is never checked");
                return;
            }
    }

    // Has to stay in step with CreateCommands: an id place excludes the rest, tool, stock and
    // runtime object may combine, and an axis is possible only for a node with none of these.
    unsigned kindOf() {
        if (node_.IsIdObject()) return kIdPlace;
        unsigned kind = 0;
        if (cfg_.ContainsKey("TOOL")) kind |= kTool;
        if (cfg_.ContainsKey("STOCK")) kind |= kStock;
        if (node_.IsRuntimeObject()) kind |= kRuntime;
        if (kind == 0 && (cfg_.ContainsKey("PLC_R") || cfg_.ContainsKey("VAR_R"))) kind = kAxis;
        // Never returns 0, so a plain node still has a bit to test and gets its warnings in
        // kindKeys.
        return kind == 0 ? kOther : kind;
    }

    void kindKeys(unsigned kind) {
        // A node that is both tool and stock has mask 6, so CUT_COL with mask 2 passes. On a stock
        // alone, 4 & 2 is 0 and the warning is given.
        for (const KindKey& k : kKindKeys)
            if (!(kind & k.kinds) && cfg_.ContainsKey(k.key))
                warning(k.key, std::string("only ") + k.readBy + " reads this key: it has no effect here");
    }

    // A size key: an address (with an optional divider) or a constant size.
    void size(const char* key) {
        std::string v;
        if (!cfg_.TryGetValue(key, v)) return;
        // The parser works on a copy, so that `v` keeps the full text for the messages.
        std::string text = v;
        MemoryAddress a;
        // Tried as an address first, like the engine's size reader, and only otherwise read as a
        // constant. An address with a divider of 0 is an error but is still recorded as read.
        if (mem_.GetAddressAndTypeAndDivider(text, a)) {
            if (a.Kdiv == 0) error(key, "\"" + v + "\": a divider of 0");
            if (inImage(key, v, a)) result_.reads.push_back(a);
            return;
        }
        guard(key, [&] { positive(key, v, cfg_.ToSize(key, v)); });
    }

    // A constant size: the object gets no solid unless it is above 0 (its
    // sign, where the key allows one, gives the direction).
    void positive(std::string_view key, std::string_view text, double v) {
        // Negative values pass, because the builders use the absolute value as the size and the
        // sign as direction.
        if (v != 0) return;
        error(key, "\"" + std::string(text) + "\": a size must be above 0 (the object gets no solid)");
    }

    // "CYL" or "BOX": the parts a shape needs, each a size.
    void shape(const char* key, size_t parts, const char* form) {
        std::string v;
        // A shape key without a value is allowed: it selects the shape and leaves the sizes to the
        // PLC_S keys.
        if (!cfg_.TryGetValue(key, v) || v.empty()) return;
        const auto p = MachineConfiguration::SplitParts(v);
        if (p.size() != parts) {
            // A warning and not an error, since the builders ignore such a value and go on with
            // the sizes they have.
            warning(key, "\"" + v + "\" is not " + form + ": the size is not used");
            return;
        }
        // Each part has its own guard, so in "0/abc" both the zero diameter and the bad height are
        // reported.
        for (const std::string& part : p) guard(key, [&] { positive(key, v, cfg_.ToSize(key, part)); });
    }

    // For keys whose whole value is a read address. The local result is dropped, but address() has
    // already recorded it in `reads`.
    void readAddressKey(const char* key) {
        std::string v;
        if (!cfg_.TryGetValue(key, v)) return;
        MemoryAddress a;
        address(key, v, false, a);
    }

    void objectKeys(unsigned kind) {
        for (const char* key : {"PLC_SX", "PLC_SY", "PLC_SZ"}) size(key);
        // Affects only the wording of the message. A node that is both tool and stock gets the
        // tool's.
        if (kind & kTool)
            shape("CYL", 2, "diameter/length");
        else
            shape("CYL", 2, "diameter/height");
        // BOX is skipped next to CYL, because the runtime builder does not read it then.
        if ((kind & kRuntime) && !cfg_.ContainsKey("CYL")) shape("BOX", 3, "x/y/z");
        for (const std::string& v : cfg_.AllValues("PLC_R")) {
            guard("PLC_R", [&] {
                ZemoMem::MemoryAddressVector3 position;
                ZemoMem::MemoryRangeVector3 ranges;
                // If the text is no position command, its head is tried as a plain address. The
                // purpose is the message, since address() says why the text is refused.
                if (!mem_.DecodePlcRPositionCommand(v, position, ranges)) {
                    std::string head = v;
                    head = CommonFunctions::ExtractStringFromOptions(head);
                    MemoryAddress a;
                    address("PLC_R", head, false, a);
                    return;
                }
                // A command may fill only some of the three components, so those left disabled are
                // passed over.
                for (const MemoryAddress* a : {&position.X, &position.Y, &position.Z})
                    if (a->Enabled) {
                        if (a->Kdiv == 0) error("PLC_R", "\"" + v + "\": a divider of 0");
                        if (inImage("PLC_R", v, *a)) result_.reads.push_back(*a);
                    }
            });
        }
        std::string v;
        // An empty STOCK is valid and just means that there is no reload address.
        if ((kind & kStock) && cfg_.TryGetValue("STOCK", v) && !v.empty()) {
            MemoryAddress a;
            address("STOCK", v, false, a);
        }
        if (kind & kStock) {
            // The `break` keeps the builders' preference: once TOLLERANCE has been checked, TOLL
            // is not looked at.
            for (const char* key : {"TOLLERANCE", "TOLL"})
                if (cfg_.TryGetValue(key, v) && !MachineConfiguration::IsVariable(v)) {
                    guard(key, [&] {
                        // Written as "not above 0" so that a NaN is refused along with zero and
                        // negative values.
                        if (!(cfg_.ToDouble(key, v) > 0))
                            error(key, "\"" + v + "\": the stock's cell (its tolerance) must be above 0 mm");
                    });
                    break;
                }
            readAddressKey("RAPID_COLLISION");
            if (cfg_.TryGetValue("REMOVE_CHIP", v, "0")) {
                std::string head = v;
                // As in the stock builder, the percentage ends at the first "/".
                head = CommonFunctions::ExtractStringFromOptions(head);
                guard("REMOVE_CHIP", [&] { cfg_.ToDouble("REMOVE_CHIP", head); });
            }
        }
        if (kind & kRuntime) readAddressKey("UPDATE");
    }

    void axis() {
        std::string v;
        // PLC_R decides the source whenever it is present. The two warnings below tell of values
        // that the axis builder then passes over.
        const bool fromVariable = !cfg_.TryGetFirstValue("PLC_R", v);
        const char* key = fromVariable ? "VAR_R" : "PLC_R";
        if (fromVariable) cfg_.TryGetFirstValue("VAR_R", v);
        const std::vector<std::string> values = cfg_.AllValues(key);
        if (values.size() > 1) warning(key, "only the first " + std::string(key) + " of an axis is read");
        if (!fromVariable && cfg_.ContainsKey("VAR_R")) warning("VAR_R", "an axis with PLC_R reads no VAR_R");
        const auto parts = MachineConfiguration::SplitParts(v);
        // The same minimum as in AddAxisFromString, which returns no axis here. The early return
        // also protects the uses of parts[1] below.
        if (parts.size() < 2 || parts[1].size() < 2) {
            error(key, "\"" + v + "\" is not ADDRESS/KIND[/DIVIDER]: no axis is made");
            return;
        }
        if (!fromVariable) {
            MemoryAddress a;
            address(key, parts[0], false, a);
        } else if (!MachineConfiguration::IsVariable(parts[0])) {
            // Quotes are what marks a variable. The builder strips them without testing, so a
            // missing pair is caught only in this check.
            error(key, "\"" + parts[0] + "\" is not a part-program variable in double quotes");
        }
        const std::string kindText = parts[1].substr(0, 2);
        static const char* const kKinds[] = {"PX", "PY", "PZ", "RX", "RY", "RZ"};
        // The builder would still add an axis of unknown kind, but with no direction chosen from
        // the text, so this is an error.
        if (std::find_if(std::begin(kKinds), std::end(kKinds), [&](const char* k) { return kindText == k; }) ==
            std::end(kKinds))
            error(key, "the axis kind is PX, PY, PZ, RX, RY or RZ, not \"" + kindText + "\"");
        // The range is optional and follows the kind directly: "RZ-180:180" gives "-180:180".
        const std::string range = parts[1].substr(2);
        if (!range.empty()) {
            ZemoMem::MemoryRange r;
            std::string why;
            if (!ZemoMem::MemoryRange::Parse(range, r, &why))
                error(key, "\"" + range + "\" is not a range MIN:MAX: " + why);
        }
        for (size_t i = 2; i < parts.size(); ++i) {
            const std::string& part = parts[i];
            // Must match the builder's test, or a part would be checked as one thing and used as
            // another. "CX100" is an origin shift, held to the machine's reach; a bare "CX" is
            // read as a divider and refused.
            if (part.size() > 2 && part[0] == 'C' && (part[1] == 'X' || part[1] == 'Y' || part[1] == 'Z')) {
                guard(key, [&] { reach(key, part, cfg_.ToDouble(part.substr(0, 2), part.substr(2))); });
            } else {
                guard(key, [&] {
                    // Zero parses as a number but cannot be a divider, so it needs its own test.
                    if (cfg_.ToDouble("divider", part) == 0) error(key, "\"" + v + "\": a divider of 0");
                });
            }
        }
    }

    void idPlace() {
        std::string v;
        // PLC_ID is preferred, as in CreateCommands.
        const char* key = cfg_.TryGetValue("PLC_ID", v) ? "PLC_ID" : "HOLDER_ID";
        // Going through string_view compares the characters; comparing two char pointers would
        // compare their addresses.
        if (key == std::string_view("HOLDER_ID")) cfg_.TryGetValue("HOLDER_ID", v);
        std::string head = v;
        head = CommonFunctions::ExtractStringFromOptions(head);
        MemoryAddress a;
        // The head may be an address or a fixed number. Failing as an address is no error yet, so
        // no reason is asked for; the text must then convert to a 32-bit integer.
        if (ZemoMem::MemManager::ParseAddress(head, options_.memoryModel, options_.hexAddresses, false, a, nullptr)) {
            if (inImage(key, head, a)) result_.reads.push_back(a);
        }
        else
            guard(key, [&] { cfg_.ToInt32(key, head); });
    }

    void colours() {
        // With no colour lines supplied, a name cannot be told from a typing error, so the check
        // is skipped.
        if (!options_.colourLines) return;
        // Holds the built-in names followed by those of the colour file. The suggestion from
        // nearest() points into this vector, which lives until the message is built.
        std::vector<std::string> names;
        for (const char* line : kDefaultColourLines) names.push_back(colourLineName(line));
        for (const std::string& line : *options_.colourLines) names.push_back(colourLineName(line));
        std::string v;
        for (const char* key : {"COL", "CUT_COL"}) {
            // A colour written as text or an exact name is accepted. Anything else gets a warning,
            // since the part is still drawn.
            if (!cfg_.TryGetValue(key, v) || isColourText(v) ||
                std::find(names.begin(), names.end(), v) != names.end())
                continue;
            const std::string_view near = nearest(v, names);
            warning(key, "\"" + v + "\" is neither a colour of the colour file nor RRGGBB: it is drawn grey" +
                             (near.empty() ? std::string() : " (did you mean \"" + std::string(near) + "\"?)"));
        }
    }

    void links() {
        readAddressKey("PLC_V");
        for (const std::string& v : cfg_.AllValues("PLC_L")) {
            std::string target = v;
            // The head is the address, and `target` keeps the rest, the name of the node to link
            // to.
            const std::string head = CommonFunctions::ExtractStringFromOptions(target);
            MemoryAddress a;
            address("PLC_L", head, false, a);
            // A warning, because the builder drops such a link and the load goes on.
            if (target.empty() || !tree_.FindNodeWithName(target))
                warning("PLC_L", "no node \"" + target + "\" to link to: the link is dropped");
        }
        std::string v;
        if (cfg_.TryGetValue("PLC_W", v)) {
            std::string head = v;
            head = CommonFunctions::ExtractStringFromOptions(head);
            MemoryAddress a;
            // Checked as a write address, so it does not appear in `reads`.
            address("PLC_W", head, true, a);
        }
    }

    void holders() {
        std::string v;
        // STOCK_HOLDER needs no step here: it is a single integer and numbers() has read it.
        if (!cfg_.TryGetValue("DEVICE_HOLDER", v)) return;
        const auto parts = MachineConfiguration::SplitParts(v);
        // The parts are number, address, size and collision base, and only the first is required.
        // Each has its own guard, so one bad part does not hide the next.
        guard("DEVICE_HOLDER", [&] { cfg_.ToInt32("DEVICE_HOLDER", parts[0]); });
        if (parts.size() > 1) {
            MemoryAddress a;
            address("DEVICE_HOLDER", parts[1], false, a);
        }
        if (parts.size() > 2) guard("DEVICE_HOLDER", [&] { cfg_.ToInt32("DEVICE_HOLDER", parts[2]); });
        if (parts.size() > 3) guard("DEVICE_HOLDER", [&] { cfg_.ToInt16("DEVICE_HOLDER", parts[3]); });
    }

    void specialFunctions() {
        for (const std::string& v : cfg_.AllValues("PLC_F")) {
            const auto parts = MachineConfiguration::SplitParts(v);
            // An unknown type is reported, and the addresses after it are still checked.
            if (std::find_if(std::begin(kSpecialFunctions), std::end(kSpecialFunctions),
                             [&](const char* t) { return parts[0] == t; }) == std::end(kSpecialFunctions))
                error("PLC_F", "\"" + parts[0] + "\" is not STOCKS_TOUCH, COLLISION_ENABLE, LOAD_MW or SAVE_MW");
            for (size_t i = 1; i < parts.size(); ++i) {
                const std::string& part = parts[i];
                // Parts that do not start with R or W, such as a quoted file name, hold no address
                // to check.
                if (part.empty() || (part[0] != 'R' && part[0] != 'W')) continue;
                MemoryAddress a;
                // The letter is cut off before the parse. R addresses are recorded as read; W
                // addresses are parsed for writing and not recorded.
                address("PLC_F", std::string_view(part).substr(1), part[0] == 'W', a);
            }
        }
    }

    void copyFrom() {
        std::string v;
        // The name is looked up in the whole tree, so the source may stand after the node that
        // copies it.
        if (cfg_.TryGetValue("COPY_FROM", v) && !tree_.FindNodeWithName(v))
            warning("COPY_FROM", "no node \"" + v + "\": nothing is copied");
    }

    const MCHTree& tree_;
    const MCHTreeNode& node_;
    MachineConfiguration cfg_;  // a copy: the reads move its cursor
    std::string model_;         // the node's model file, "" when none
    // Options and tree are held by reference, so both must outlive the checker.
    const MachineCheckOptions& options_;
    // Shared by the checkers of all nodes of a tree, so issues, reads and models build up in
    // visiting order.
    MachineCheckResult& result_;
    // The checker's own parser; the engine's manager and its modes are not touched.
    ZemoMem::MemManager mem_;
};

}  // namespace

int MachineCheckResult::errors() const {
    return static_cast<int>(std::count_if(issues.begin(), issues.end(),
                                          [](const CfgIssue& i) { return i.severity == CfgIssue::Severity::Error; }));
}

// Counts whatever is not an error, so a third severity would be included here.
int MachineCheckResult::warnings() const { return static_cast<int>(issues.size()) - errors(); }

bool MachineCheckResult::readsAddress(const MemoryAddress& address) const {
    // Both sides are half-open byte ranges. A two-byte read at 10 covers 10 and 11: it meets an
    // address at 11 but not one at 12.
    const u64 begin = address.Address, end = begin + std::max<u32>(1, ZemoMem::memTypeBytes(address.Type));
    return std::any_of(reads.begin(), reads.end(), [&](const MemoryAddress& r) {
        const u64 b = r.Address, e = b + std::max<u32>(1, ZemoMem::memTypeBytes(r.Type));
        if (b >= end || begin >= e) return false;
        // Two bits of the same byte overlap as bytes, so their bit numbers decide. A bit against a
        // wider type counts as read once the bytes meet.
        if (r.Type == ZemoMem::MemType::Bit && address.Type == ZemoMem::MemType::Bit) return r.Bit == address.Bit;
        return true;
    });
}

MachineCheckResult checkMachineTree(const MCHTree& tree, const MachineCheckOptions& options) {
    MachineCheckResult result;
    bool named = false;
    std::vector<const MCHTreeNode*> stack;
    // The walk starts with the root's children, and the root itself is not checked. Pushing in
    // reverse makes the stack give them back in tree order, so issues come out in that order too.
    for (auto it = tree.Root->Nodes.rbegin(); it != tree.Root->Nodes.rend(); ++it) stack.push_back(it->get());
    while (!stack.empty()) {
        const MCHTreeNode* node = stack.back();
        stack.pop_back();
        if (!node->Name.empty()) named = true;
        // A new checker for each node, so the model path and the configuration copy cannot carry
        // over to the next one.
        NodeChecker(tree, *node, options, result).run();
        for (auto it = node->Nodes.rbegin(); it != node->Nodes.rend(); ++it) stack.push_back(it->get());
    }
    if (!named) result.issues.push_back({CfgIssue::Severity::Error, 0, "", "", "the machine configuration is empty (no node)", ""});
    return result;
}

std::string formatIssue(std::string_view file, const CfgIssue& issue) {
    // The issue's own file name takes precedence over the argument. A full line looks like:
    // machine.cfg:12: error: node "ARM", key "OFSX": followed by the message.
    std::string out(issue.file.empty() ? file : std::string_view(issue.file));
    if (issue.line > 0) out += ":" + std::to_string(issue.line);
    out += issue.severity == CfgIssue::Severity::Error ? ": error: " : ": warning: ";
    if (!issue.node.empty()) out += "node \"" + issue.node + "\", ";
    if (!issue.key.empty()) out += "key \"" + issue.key + "\": ";
    out += issue.message;
    // A control character of the file (a NUL in a name) is shown, not sent
    // to the terminal, where it would cut or garble the line.
    std::string shown;
    for (const char c : out) {
        // Plain char may be signed, so without the cast bytes from 0x80 up could be negative and
        // fail the test. As it is, UTF-8 text passes unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            shown += c;
            continue;
        }
        static const char kHex[] = "0123456789ABCDEF";
        shown += "\\x";
        // High half first, then low: a tab, 0x09, is shown as \x09.
        shown += kHex[u >> 4];
        shown += kHex[u & 15];
    }
    return shown;
}

// Refers to the constant list itself, so the result stays valid while the program runs and nothing
// is copied.
const std::vector<std::string_view>& machineKeys() { return kKeys; }

}  // namespace ZemoGph
