// MWEngineModel_nodes.cpp - the simulated objects a machine node's keys ask
// for: machine axes driven by PLC addresses or part-program variables, tools,
// stocks, runtime objects, visible and linked objects, stock and device
// holders and special-function objects; id places and operator controls are
// dispatched to their own builders.
//
// Who calls it: LoadMachineTreeFromCfg (CreateCommands once over the machine
// tree, after its assemblies and materials exist) and the library loader
// (AddAxisFromString for library nodes). Load time only.
// Kind precedence of a node: an id place ("PLC_ID", "HOLDER_ID") is nothing
// else; otherwise "TOOL", "STOCK" and the runtime-object keys make their
// objects, and only a node of none of these kinds gets a machine axis.
// Errors: a constant that does not parse raises CfgError naming the key, the
// text, the node and the line (the load ends); a text that is not an address
// leaves that address disabled.
// Never: keep a linked object whose assembly, original parent or new parent
// is missing; let a later holder take a number an earlier one holds.
#include "MWEngine.h"

#include <cmath>

namespace ZemoGph {

using namespace ZemoKit;
using MachineTree::MCHTreeNode;

namespace {

// Removes quotes wherever they stand, not just at the ends, so "\"R1\"" becomes R1.
std::string withoutQuotes(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '"') out.push_back(c);
    return out;
}

// Group of a collision key: the integer before the first "/"; an empty value "1".
i32 groupOf(MachineConfiguration& cfg, std::string_view key) {
    std::string value;
    // A missing key gives 0, which the callers take as no group, while a key written without a
    // value gives group 1.
    if (!cfg.TryGetValue(key, value)) return 0;
    if (value.empty()) value = "1";
    // The extraction takes the head off `value`, so "3/x" gives "3" for the conversion. The key
    // goes along so that a bad number is reported under it.
    const std::string head = CommonFunctions::ExtractStringFromOptions(value);
    return cfg.ToInt32(key, head);
}

// "TOLLERANCE", else "TOLL"; the object's own default when neither is there.
void readTolerance(MachineConfiguration& cfg, double& tolerance) {
    if (!cfg.TryGetDoubleValue("TOLLERANCE", tolerance)) cfg.TryGetDoubleValue("TOLL", tolerance);
}

// The stock and runtime builders call this only when one of the two collision groups is not 0.
// CLASH_TOLL is tried only when CLASH_TOLLERANCE gives nothing.
void readClashTolerance(MachineConfiguration& cfg, double& tolerance) {
    if (!cfg.TryGetDoubleValue("CLASH_TOLLERANCE", tolerance)) cfg.TryGetDoubleValue("CLASH_TOLL", tolerance);
}

// A size key: its address when the value is one, else the constant.
void readSize(ZemoMem::MemManager& mem, MachineConfiguration& cfg, std::string_view key,
              ZemoMem::MemoryAddress& address, double& constant) {
    std::string value;
    if (!cfg.TryGetValue(key, value)) return;
    // Reading or writing is a mode of the shared manager, so it is set before the parse instead of
    // relying on what the last caller left.
    mem.SetAsReadAddress();
    // When the text is an address, `constant` is left alone and the object keeps its default size.
    // Otherwise the text must convert as a size, or the load ends with the key named.
    if (!mem.GetAddressAndTypeAndDivider(value, address)) constant = cfg.ToSize(key, value);
}

// A signed size part: its absolute value, and whether it was written with "-".
double signedPart(MachineConfiguration& cfg, std::string_view key, const std::string& part, bool& negative) {
    // Trimming serves the sign test alone, so " -20" still counts as negative. ToSize gets the
    // untrimmed part, and for "-20" the result is 20 with `negative` true.
    const std::string_view trimmed = CfgText::trim(part);
    negative = !trimmed.empty() && trimmed.front() == '-';
    return std::fabs(cfg.ToSize(key, part));
}

// Cylinder value d/h (diameter, height) of stocks and runtime objects.
template <class Obj>
void readCylinder(MachineConfiguration& cfg, Obj& obj) {
    std::string value;
    if (!cfg.TryGetValue("CYL", value)) return;
    // Set before the value is looked at, so a bare CYL still makes a cylinder centred in X and Y
    // whose sizes come from the PLC_SX, PLC_SY and PLC_SZ keys.
    obj.IsCylinder = true;
    obj.Cx = obj.Cy = true;
    if (value.empty()) return;
    const auto parts = MachineConfiguration::SplitParts(value);
    // With any other number of parts the sizes read earlier stay, but the node remains a cylinder.
    if (parts.size() != 2) return;
    bool negD = false, negH = false;
    // The diameter fills both X and Y. "50/-120" gives Dx = Dy = 50 and Dz = 120, with the
    // negative prefix on Z alone.
    obj.Dx = obj.Dy = signedPart(cfg, "CYL", parts[0], negD);
    obj.Dz = signedPart(cfg, "CYL", parts[1], negH);
    // Prefixes are only switched on here, never off, so a RIGHT_REF_X, TOP_REF_Y or UP_REF_Z read
    // before this call still holds.
    if (negD) obj.RuntimeSizes.X.NegPrefix = obj.RuntimeSizes.Y.NegPrefix = true;
    if (negH) obj.RuntimeSizes.Z.NegPrefix = true;
}

// Either spelling of the key counts, and just its presence matters. Without one the object's own
// default stays.
template <class Obj>
void readNoReposition(MachineConfiguration& cfg, Obj& obj) {
    if (cfg.ContainsKey("NO_REPOS_ON_UPDATE") || cfg.ContainsKey("NO_REPOSITION_ON_UPDATE"))
        obj.RepositionOnUpdate = false;
}

}  // namespace

// ---- dispatch ------------------------------------------------------------------------

void MWEngine::CreateCommands(MCHTreeNode* root) {
    if (!root) return;
    // An explicit stack replaces recursion, so a deep tree costs no call depth. Children are
    // pushed last to first at the end of a pass, so a node A with children B and C is handled as
    // A, B, everything under B, then C. Holders depend on this order, because the first one with a
    // number keeps it.
    std::vector<MCHTreeNode*> stack{root};
    while (!stack.empty()) {
        MCHTreeNode* node = stack.back();
        stack.pop_back();
        MachineConfiguration& cfg = node->Cfg;
        std::string value;
        // 1. Id place.
        const bool idPlace = node->IsIdObject();
        if (idPlace) {
            // PLC_ID wins; HOLDER_ID is read only when PLC_ID is absent.
            if (!cfg.TryGetValue("PLC_ID", value)) cfg.TryGetValue("HOLDER_ID", value);
            AddIdObjectFromNode(value, node);
        }
        // 2. Tool, stock, runtime object.
        bool kind = idPlace;
        // The three tests are independent of each other, so a node with both TOOL and STOCK gets
        // one object of each. On such nodes PLC_R is a position and must not reach the axis branch
        // below.
        if (!idPlace) {
            if (cfg.TryGetValue("TOOL", value)) {
                AddToolFromNode(value, node);
                kind = true;
            }
            if (cfg.TryGetValue("STOCK", value)) {
                AddStockFromNode(value, node);
                kind = true;
            }
            if (node->IsRuntimeObject()) {
                AddRuntimeObjectFromNode(node);
                kind = true;
            }
        }
        // 3. Machine axis, only for a node of none of those kinds.
        if (!kind) {
            // An axis reads a single value: the first PLC_R, or the first VAR_R when there is no
            // PLC_R. MchAxis becomes null when the text is too short to make an axis.
            if (cfg.TryGetFirstValue("PLC_R", value))
                node->MchAxis = AddAxisFromString(value, cfg, false);
            else if (cfg.TryGetFirstValue("VAR_R", value))
                node->MchAxis = AddAxisFromString(value, cfg, true);
        }
        // 4.-9.
        if (cfg.TryGetValue("PLC_V", value)) AddVisibleObjectFromNode(value, node);
        // From here on the keys apply to nodes of any kind, id places included. PLC_L may be
        // repeated, and each value asks for its own link.
        for (const std::string& v : cfg.AllValues("PLC_L")) AddLinkedObjectFromNode(v, node);
        // MENU hides PLC_W: a node with both gets the show/hide button. In MachineMode PLC_W is
        // not used at all.
        if (cfg.TryGetValue("MENU", value))
            AddShowHideButtonFromNode(value, node);
        else if (cfg.TryGetValue("PLC_W", value) && !MachineMode)
            AddClickObjectFromNode(value, node);
        if (cfg.TryGetValue("STOCK_HOLDER", value)) AddStockHolderFromNode(value, node);
        if (cfg.TryGetValue("DEVICE_HOLDER", value)) AddDeviceHolderFromNode(value, node);
        for (const std::string& v : cfg.AllValues("PLC_F")) AddSpecialFunctionObjectFromNode(v, node);
        // 10.
        for (auto it = node->Nodes.rbegin(); it != node->Nodes.rend(); ++it) stack.push_back(it->get());
    }
}

// ---- machine axes --------------------------------------------------------------------

std::shared_ptr<MCHAxis> MWEngine::AddAxisFromString(const std::string& line, MachineConfiguration& cfg,
                                                     bool isFromVariable) {
    // The parts are source, kind with optional range, then origin shifts and divider.
    // "ADDRESS/PX0:500/CX25/10" is a linear X axis with range 0:500, its origin moved 25 in X, and
    // divider 10.
    const auto parts = MachineConfiguration::SplitParts(line);
    // 1.
    if (parts.size() < 2) return nullptr;
    const std::string& p1 = parts[1];
    // The kind needs two letters, and substr(0, 2) below counts on that. A text that is too short
    // gives null, and nothing is added to mchAxes.
    if (p1.size() < 2) return nullptr;
    auto axis = std::make_shared<MCHAxis>();
    // 2.
    if (isFromVariable) {
        // A variable axis reads no memory, so memAddress stays as constructed. The quotes around
        // the name are syntax and are dropped.
        axis->VariableName = withoutQuotes(parts[0]);
        axis->IsFromVariable = true;
    } else {
        MemoryManager->SetAsReadAddress();
        MemoryManager->GetAddressAndType(parts[0], axis->memAddress);
    }
    // 3. A library device's axes are relative to its holder's base address
    //    (a full 32-bit address).
    std::string base;
    // Both keys are needed. The sum is formed in 64 bits so that a negative base works: address
    // 100 with base -20 gives 80, which is then stored as 32 bits.
    if (cfg.ContainsKey("LIBRARY_OBJECT") && cfg.TryGetValue("BASE_ADDRESS", base) && !base.empty())
        axis->memAddress.Address =
            static_cast<u32>(static_cast<i64>(axis->memAddress.Address) + cfg.ToInt32("BASE_ADDRESS", base));
    // 4. Kind, direction, zero position.
    const std::string kindText = p1.substr(0, 2);
    // These stay null for a kind that is not recognised, and then neither a vector nor a zero
    // position is read. Linear kinds set the vector key alone. The comma operators below keep each
    // setter and its key assignments in one statement under their `if`, so splitting them needs
    // braces.
    const char* vectorKey = nullptr;
    const char* zeroKey = nullptr;
    if (kindText == "PX") axis->SetLinearAxisX(), vectorKey = "VECTORX";
    else if (kindText == "PY") axis->SetLinearAxisY(), vectorKey = "VECTORY";
    else if (kindText == "PZ") axis->SetLinearAxisZ(), vectorKey = "VECTORZ";
    else if (kindText == "RX") axis->SetRotaryAxisX(), vectorKey = "VECTORX", zeroKey = "ROTX";
    else if (kindText == "RY") axis->SetRotaryAxisY(), vectorKey = "VECTORY", zeroKey = "ROTY";
    else if (kindText == "RZ") axis->SetRotaryAxisZ(), vectorKey = "VECTORZ", zeroKey = "ROTZ";
    std::string vector;
    if (vectorKey && cfg.TryGetValue(vectorKey, vector)) {
        // Starts from the direction the kind has just set. SetVector runs only if the text splits
        // properly, so a malformed vector leaves that default in place.
        double x = axis->Vx, y = axis->Vy, z = axis->Vz;
        if (cfg.SplitVectorValues(vector, x, y, z, vectorKey)) axis->SetVector(x, y, z);
    }
    // The zero position is read for rotary kinds alone, from the ROT key of the same letter.
    if (zeroKey) axis->ZeroPos = cfg.TryGetDoubleValue(zeroKey);
    // 5. Range.
    const std::string range = p1.substr(2);
    // The range is whatever follows the two kind letters, so "RZ-180:180" gives "-180:180". The
    // divider for the range is set before the loop below, so a divider written in the line is
    // assigned later and has the last word.
    if (!range.empty() && axis->memRange.Set(range)) axis->memAddress.SetDividerForRange();
    // 6. Origin shifts and the divider.
    for (size_t i = 2; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        // The length test asks for at least one character after the two letters. A bare "CX"
        // therefore goes to the divider branch, where it fails as a number.
        if (part.size() > 2 && part[0] == 'C' && (part[1] == 'X' || part[1] == 'Y' || part[1] == 'Z')) {
            // The two letters are passed as the key, so a bad shift is reported as CX, CY or CZ.
            const double d = cfg.ToDouble(part.substr(0, 2), part.substr(2));
            if (part[1] == 'X') axis->MoveOrigin(d, 0, 0);
            if (part[1] == 'Y') axis->MoveOrigin(0, d, 0);
            if (part[1] == 'Z') axis->MoveOrigin(0, 0, d);
        } else {
            // Any part that is not an origin shift is taken as the divider. If several are given,
            // the last one stays.
            axis->memAddress.Kdiv = cfg.ToDouble("divider", part);
        }
    }
    // The same axis object is held by this list and by the caller, which stores it on its node.
    mchAxes.push_back(axis);
    return axis;
}

// ---- tools, stocks, runtime objects ---------------------------------------------------

std::shared_ptr<Tool> MWEngine::AddToolFromNode(const std::string& /*line*/, MCHTreeNode* node) {
    MachineConfiguration& cfg = node->Cfg;
    ZemoMem::MemManager& mem = *MemoryManager;
    auto tool = std::make_shared<Tool>(viewLock);
    // A tool has a diameter and a length, so a constant PLC_SY is parsed, and can still raise an
    // error, but its value is thrown away.
    double diameter = 0, unused = 0;
    bool diameterGiven = cfg.ContainsKey("PLC_SX");
    readSize(mem, cfg, "PLC_SX", tool->RuntimeSizes.X, diameter);
    // PLC_SX gives a diameter: a constant 20 becomes radius 10. Without the key, or when it is an
    // address, the default radius stays; assigning `diameter` then would set it to 0.
    if (diameterGiven && !tool->RuntimeSizes.X.Enabled) tool->Radius = diameter / 2;
    readSize(mem, cfg, "PLC_SY", tool->RuntimeSizes.Y, unused);
    readSize(mem, cfg, "PLC_SZ", tool->RuntimeSizes.Z, tool->Length);
    readTolerance(cfg, tool->Tollerance);
    if (cfg.ContainsKey("OFS_PCENTER") || cfg.ContainsKey("POFS")) tool->UseParentCenter = true;
    if (cfg.ContainsKey("PARENT_DIR_AND_POS")) tool->ParentDirAndPos = true;
    std::string value;
    // CYL is read after the size keys, so its constants replace theirs. "12/-80" gives radius 6
    // and length 80 with the negative prefix on Z, while a sign on the diameter has no effect.
    if (cfg.TryGetValue("CYL", value) && !value.empty()) {
        const auto parts = MachineConfiguration::SplitParts(value);
        if (parts.size() == 2) {
            bool negD = false, negL = false;
            tool->Radius = signedPart(cfg, "CYL", parts[0], negD) / 2;
            tool->Length = signedPart(cfg, "CYL", parts[1], negL);
            if (negL) tool->RuntimeSizes.Z.NegPrefix = true;
        }
    }
    tool->Material = node->Material;
    if (cfg.TryGetValue("CUT_COL", value) && mchTree) {
        // A colour name that is not among the materials leaves CutMaterial unset here; it does not
        // stop the load.
        auto it = mchTree->Materials.find(value);
        if (it != mchTree->Materials.end()) tool->CutMaterial = it->second;
    }
    tool->CollisionGroup1 = groupOf(cfg, "COLLISION");
    tool->CollisionGroup2 = groupOf(cfg, "SECOND_COLLISION");
    // The hidden-object flag means something only for a tool that collides, so it is read only
    // when a group is set.
    if (tool->CollisionGroup1 != 0 || tool->CollisionGroup2 != 0)
        tool->HiddenNoCollision = cfg.ContainsKey("HIDDEN_NO_COLLISION");
    cfg.GetOffsetValues(tool->Ox, tool->Oy, tool->Oz, true, false);
    cfg.GetNoRotOffsets(tool->NoRotOx, tool->NoRotOy, tool->NoRotOz);
    tool->UseAdditionalRotations = cfg.GetAdditionalRotations(tool->Rx, tool->Ry, tool->Rz);
    // All PLC_R values of the node are decoded into the same RuntimePosition.
    for (const std::string& v : cfg.AllValues("PLC_R")) {
        mem.SetAsReadAddress();
        mem.DecodePlcRPositionCommand(v, tool->RuntimePosition);
    }
    // If both shape keys are present, ball end wins; with neither, the tool is flat.
    if (cfg.ContainsKey("BALLEND_TOOL"))
        tool->Type = ToolType::BallEnd;
    else if (cfg.ContainsKey("BULLNOSE_TOOL"))
        tool->Type = ToolType::BullNose;
    else
        tool->Type = ToolType::FlatEnd;
    tool->SetAssembly(node->Assembly);
    tool->DummySolid = GetOrCreateDummyGeometry(node->Assembly, node->Material, cfg, true);
    // Added last, so a value that raises an error above leaves no half-built tool in the list.
    Tools.push_back(tool);
    return tool;
}

std::shared_ptr<Stock> MWEngine::AddStockFromNode(const std::string& line, MCHTreeNode* node) {
    MachineConfiguration& cfg = node->Cfg;
    ZemoMem::MemManager& mem = *MemoryManager;
    auto stock = std::make_shared<Stock>(viewLock);
    // STOCK may be written without a value. The stock then has no reload address.
    if (!line.empty()) {
        mem.SetAsReadAddress();
        mem.GetAddressAndType(line, stock->Reload);
    }
    readSize(mem, cfg, "PLC_SX", stock->RuntimeSizes.X, stock->Dx);
    readSize(mem, cfg, "PLC_SY", stock->RuntimeSizes.Y, stock->Dy);
    readSize(mem, cfg, "PLC_SZ", stock->RuntimeSizes.Z, stock->Dz);
    // The prefixes live in the same members that readSize fills with addresses, so they are set
    // after it.
    if (cfg.ContainsKey("RIGHT_REF_X")) stock->RuntimeSizes.X.NegPrefix = true;
    if (cfg.ContainsKey("TOP_REF_Y")) stock->RuntimeSizes.Y.NegPrefix = true;
    if (cfg.ContainsKey("UP_REF_Z")) stock->RuntimeSizes.Z.NegPrefix = true;
    readTolerance(cfg, stock->Tollerance);
    // The cell size follows the tolerance only when the node gives one: TOLLERANCE 0.5 sets both
    // to 0.5. Otherwise CellMm keeps its own default.
    if (cfg.ContainsKey("TOLLERANCE") || cfg.ContainsKey("TOLL")) stock->CellMm = stock->Tollerance;
    stock->Material = node->Material;
    // The material is reached through a pointer, so this changes it for whatever else uses the
    // same material object.
    if (stock->Material) stock->Material->EdgesTollerance = 80;
    stock->CollisionGroup1 = groupOf(cfg, "COLLISION");
    stock->CollisionGroup2 = groupOf(cfg, "SECOND_COLLISION");
    // Without a collision group the stock keeps its default clash tolerance, even if the node has
    // a clash key.
    if (stock->CollisionGroup1 != 0 || stock->CollisionGroup2 != 0) {
        stock->HiddenNoCollision = cfg.ContainsKey("HIDDEN_NO_COLLISION");
        readClashTolerance(cfg, stock->ClashTollerance);
    }
    cfg.GetOffsetValues(stock->Ox, stock->Oy, stock->Oz, true, false);
    stock->UseAdditionalRotations = cfg.GetAdditionalRotations(stock->Rx, stock->Ry, stock->Rz);
    std::string value;
    if (cfg.TryGetValue("ID", value)) stock->ID = cfg.ToInt32("ID", value);
    for (const std::string& v : cfg.AllValues("PLC_R")) {
        mem.SetAsReadAddress();
        mem.DecodePlcRPositionCommand(v, stock->RuntimePosition);
    }
    stock->SetAssembly(node->Assembly);
    if (cfg.ContainsKey("CHECK_SPLIT")) stock->CheckSplit = true;
    if (cfg.TryGetValue("REMOVE_CHIP", value, "0")) {
        stock->RemoveChip = true;
        // The percentage is the part before the first "/"; further options are not read here.
        const std::string head = CommonFunctions::ExtractStringFromOptions(value);
        stock->RemoveChipMaxPercent = cfg.ToDouble("REMOVE_CHIP", head);
    }
    if (cfg.ContainsKey("OFS_PCENTER") || cfg.ContainsKey("POFS")) stock->UseParentCenter = true;
    readNoReposition(cfg, *stock);
    // Comes after the size keys and the reference flags, so the constants of CYL replace Dx, Dy
    // and Dz, and its signs add to the prefixes already set.
    readCylinder(cfg, *stock);
    if (cfg.TryGetValue("RAPID_COLLISION", value)) {
        mem.SetAsReadAddress();
        mem.GetAddressAndType(value, stock->RapidCollisions);
    }
    stock->DummySolid = GetOrCreateDummyGeometry(node->Assembly, node->Material, cfg, true);
    Stocks.push_back(stock);
    return stock;
}

std::shared_ptr<RuntimeObject> MWEngine::AddRuntimeObjectFromNode(MCHTreeNode* node) {
    MachineConfiguration& cfg = node->Cfg;
    ZemoMem::MemManager& mem = *MemoryManager;
    auto obj = std::make_shared<RuntimeObject>(viewLock);
    std::string value;
    // The reload trigger comes from UPDATE here, whereas a stock takes it from the value of STOCK.
    if (cfg.TryGetValue("UPDATE", value)) {
        mem.SetAsReadAddress();
        mem.GetAddressAndType(value, obj->Reload);
    }
    readSize(mem, cfg, "PLC_SX", obj->RuntimeSizes.X, obj->Dx);
    readSize(mem, cfg, "PLC_SY", obj->RuntimeSizes.Y, obj->Dy);
    readSize(mem, cfg, "PLC_SZ", obj->RuntimeSizes.Z, obj->Dz);
    readTolerance(cfg, obj->Tollerance);
    obj->Material = node->Material;
    obj->CollisionGroup1 = groupOf(cfg, "COLLISION");
    obj->CollisionGroup2 = groupOf(cfg, "SECOND_COLLISION");
    if (obj->CollisionGroup1 != 0 || obj->CollisionGroup2 != 0) {
        obj->HiddenNoCollision = cfg.ContainsKey("HIDDEN_NO_COLLISION");
        readClashTolerance(cfg, obj->ClashTollerance);
    }
    cfg.GetOffsetValues(obj->Ox, obj->Oy, obj->Oz, true, false);
    cfg.GetNoRotOffsets(obj->NoRotOx, obj->NoRotOy, obj->NoRotOz);
    obj->UseAdditionalRotations = cfg.GetAdditionalRotations(obj->Rx, obj->Ry, obj->Rz);
    double fx = 0, fy = 0, fz = 0;
    // Fixed rotations are added to the additional ones, so this must follow
    // GetAdditionalRotations, which fills the same fields: Rz 30 and fz 15 give 45. The flag is
    // forced on because the node may have fixed rotations alone.
    if (cfg.GetFixedRotations(fx, fy, fz)) {
        obj->Rx += fx;
        obj->Ry += fy;
        obj->Rz += fz;
        obj->UseAdditionalRotations = true;
    }
    for (const std::string& v : cfg.AllValues("PLC_R")) {
        mem.SetAsReadAddress();
        // Unlike the tool and the stock, a runtime object also keeps the ranges of its position
        // values.
        mem.DecodePlcRPositionCommand(v, obj->RuntimePosition, obj->PositionRanges);
    }
    if (cfg.TryGetValue("PLC_S_CENTER", value)) {
        // All three flags are replaced, not merged: "XZ" centres X and Z and turns Y off. The test
        // wants capital letters. CYL and BOX below still force X and Y on, and leave Z as set
        // here.
        obj->Cx = value.find('X') != std::string::npos;
        obj->Cy = value.find('Y') != std::string::npos;
        obj->Cz = value.find('Z') != std::string::npos;
    }
    if (cfg.ContainsKey("OFS_PCENTER") || cfg.ContainsKey("POFS")) obj->UseParentCenter = true;
    if (cfg.ContainsKey("PARENT_DIR_AND_POS")) obj->ParentDirAndPos = true;
    readNoReposition(cfg, *obj);
    const bool cylinder = cfg.ContainsKey("CYL");
    // CYL takes precedence, and BOX is then not read at all.
    const bool box = !cylinder && cfg.TryGetValue("BOX", value);
    if (cylinder) {
        readCylinder(cfg, *obj);
    } else if (box) {
        obj->Cx = obj->Cy = true;
        // A bare BOX gives no parts and keeps the sizes read earlier, but it still centres X and
        // Y.
        const auto parts = value.empty() ? std::vector<std::string>{} : MachineConfiguration::SplitParts(value);
        // "100/50/-20" gives Dx 100, Dy 50 and Dz 20 with the negative prefix on Z. Any other
        // number of parts changes no size.
        if (parts.size() == 3) {
            bool neg[3] = {false, false, false};
            obj->Dx = signedPart(cfg, "BOX", parts[0], neg[0]);
            obj->Dy = signedPart(cfg, "BOX", parts[1], neg[1]);
            obj->Dz = signedPart(cfg, "BOX", parts[2], neg[2]);
            if (neg[0]) obj->RuntimeSizes.X.NegPrefix = true;
            if (neg[1]) obj->RuntimeSizes.Y.NegPrefix = true;
            if (neg[2]) obj->RuntimeSizes.Z.NegPrefix = true;
        }
    }
    // The model's own offset and rotation apply to the shapes made from CYL or BOX. For other
    // runtime objects these keys are not read here.
    if (cylinder || box) {
        obj->MPosX = cfg.TryGetDoubleValue("MODEL_OFSX");
        obj->MPosY = cfg.TryGetDoubleValue("MODEL_OFSY");
        obj->MPosZ = cfg.TryGetDoubleValue("MODEL_OFSZ");
        obj->MRotX = cfg.TryGetDoubleValue("MODEL_ROTX");
        obj->MRotY = cfg.TryGetDoubleValue("MODEL_ROTY");
        obj->MRotZ = cfg.TryGetDoubleValue("MODEL_ROTZ");
    }
    obj->SetAssembly(node->Assembly);
    obj->DummySolid = GetOrCreateDummyGeometry(node->Assembly, node->Material, cfg, true);
    RuntimeObjects.push_back(obj);
    return obj;
}

// ---- visible and linked objects, holders, special functions ---------------------------

void MWEngine::AddVisibleObjectFromNode(const std::string& line, MCHTreeNode* node) {
    auto obj = std::make_shared<VisibleObject>();
    MemoryManager->SetAsReadAddress();
    MemoryManager->GetAddressAndType(line, obj->memAddress);
    obj->Assembly = node->Assembly;
    VisibleObjects.push_back(obj);
    // The next cycle applies its value as if it had changed: an assembly
    // whose value reads 0 is hidden from the first cycle, not from its
    // first change.
    ForceVisibleObjectsRefresh = true;
}

void MWEngine::AddLinkedObjectFromNode(const std::string& line, MCHTreeNode* node) {
    auto obj = std::make_shared<LinkedObject>();
    obj->Assembly = node->Assembly;
    // Taken at load, while the assembly still hangs under the parent the tree gave it.
    obj->OriginalParentAssembly = LiViAssemblyGetParent(node->Assembly);
    // A copy, because the extraction removes the head from its argument: "ADDRESS/ARM" gives the
    // address text and leaves "ARM" as the name of the new parent.
    std::string target = line;
    const std::string address = CommonFunctions::ExtractStringFromOptions(target);
    MemoryManager->SetAsReadAddress();
    MemoryManager->GetAddressAndType(address, obj->memAddress);
    obj->memAddress.ActVal = 0;
    // The search covers the whole tree, so the new parent may stand after this node in the
    // configuration. That works because the commands run once the tree is complete.
    MCHTreeNode* parent = mchTree ? mchTree->FindNodeWithName(target) : nullptr;
    if (parent) obj->NewParentAssembly = parent->Assembly;
    if (!obj->Assembly || !obj->OriginalParentAssembly || !obj->NewParentAssembly) return;  // dropped
    LinkedObjects.push_back(obj);
}

void MWEngine::AddStockHolderFromNode(const std::string& line, MCHTreeNode* node) {
    // emplace does not replace an entry, so the first node with a number keeps it and a later one
    // is ignored without an error.
    StocksHolders.emplace(node->Cfg.ToInt32("STOCK_HOLDER", line), node);
}

void MWEngine::AddDeviceHolderFromNode(const std::string& line, MCHTreeNode* node) {
    MachineConfiguration& cfg = node->Cfg;
    const auto parts = MachineConfiguration::SplitParts(line);
    // Only the number is required. In "2/ADDRESS/100/3" the holder is 2, 100 is the size added to
    // the base address, and 3 becomes BASE_COLLISION.
    const i32 number = cfg.ToInt32("DEVICE_HOLDER", parts[0]);
    if (parts.size() > 1) {
        ZemoMem::MemoryAddress address;
        MemoryManager->SetAsReadAddress();
        MemoryManager->GetAddressAndType(parts[1], address);
        // Stored as text in the configuration, because BASE_ADDRESS is read back from there with
        // ToInt32 when an axis is made relative to its base.
        cfg.AddOrSetValue("BASE_ADDRESS", CfgText::formatInt(address.Address));
        // A starting value for a holder with an address; the fourth part replaces it when present.
        cfg.AddOrSetValue("BASE_COLLISION", "0");
        if (parts.size() > 2) {
            const i32 size = cfg.ToInt32("DEVICE_HOLDER", parts[2]);
            // Reports the end of the area to the manager: base 1000 with size 100 gives 1100.
            // BASE_ADDRESS was written before, so it keeps the start.
            address.Address = static_cast<u32>(static_cast<i64>(address.Address) + size);
            MemoryManager->UsingAddress(address);
        }
        if (parts.size() > 3) cfg.AddOrSetValue("BASE_COLLISION", parts[3]);
    } else {
        cfg.AddOrSetValue("BASE_ADDRESS", "0");
    }
    DevicesHolders.emplace(number, node);
}

void MWEngine::AddSpecialFunctionObjectFromNode(const std::string& line, MCHTreeNode* node) {
    auto obj = std::make_shared<SpecialFunctionObject>();
    const auto parts = MachineConfiguration::SplitParts(line);
    obj->SetType(parts[0]);
    // After the type, the first character of a part tells what it is, so the order of the parts is
    // free. Parts with another first character are skipped.
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        // Protects the part[0] tests below from an empty part.
        if (part.empty()) continue;
        if (part[0] == 'R') {
            MemoryManager->SetAsReadAddress();
            MemoryManager->GetAddressAndType(part.substr(1), obj->rAddress);
        } else if (part[0] == 'W') {
            // Write mode lasts just for this one parse. It is switched back at once, since the
            // manager is shared and later parses expect to read.
            MemoryManager->SetAsWriteAddress();
            MemoryManager->GetAddressAndType(part.substr(1), obj->wAddress);
            MemoryManager->SetAsReadAddress();
        } else if (part[0] == '"') {
            obj->FileName = withoutQuotes(part);
        }
    }
    obj->Assembly = node->Assembly;
    SpecialFunctionObjects.push_back(obj);
    // The assembly is hidden at load when a node with a special function also has HIDDEN. This
    // runs once per PLC_F value, and repeating it changes nothing.
    if (node->Cfg.ContainsKey("HIDDEN")) SetAssemblyVisible(node->Assembly, false);
}

}  // namespace ZemoGph
