// MWEngineCtl.cpp - the operator controls: the simulated panel (buttons built
// from the host's operator-panel lines, their listing, what a click, a
// potentiometer setting or a mouse press writes, the lamp poll of the cycle),
// the show/hide menu and the clickable machine parts.
//
// Who calls it: the host (panel lines at load time; listing when it draws the
// panel or LightButtonsChanged is set; execute, menu and click calls at
// operator speed), CreateCommands (menu entries and click objects, at load
// time) and DoSimulation (UpdateLightButtons, every cycle).
// Locks: a click picks under the view lock; showing or hiding takes it in
// SetAssemblyVisible and Display.
//
// Panel line: the machine-configuration form "KIND,KEY[=VALUE],...":
//
//   first field   the kind keyword (CommandButtonType), or "SPACE" for a gap
//                 that adds no button
//   colour        the first of WHITE, GREEN, BLACK, BLUE present
//   label         the first present of CYCLE[=v], ON, STOP, RESET ("//"),
//                 SPINDLE, DOOR, CARPET, TEXT=v, PLUS ("+"), MINUS ("-"),
//                 NO_HOOD ("NO HOOD"), CHG_UT, VACUUM, VACUUM_1_0[=v]; an
//                 axis selector is first labelled with the key after the kind
//                 (plus "§" and the GROUP value); an emergency button is "EM"
//   PLC_R=a       the lamp address; the button is also a light button
//   PLC_W=a[/o[/d]]  the left write address with its options (axis number
//                 "Vn", range "min..max", divider d); for a three-position
//                 selector PLC_W=left/right
//
// Cursors: -1 before a listing begins; a listing call with the cursor outside
// its list answers false and reads nothing.
// Never: index a list with an unchecked tag or cursor; leave a half-built
// button in a list (a line whose number does not read throws CfgError and
// adds nothing); write an address that is not enabled.
#include "MWEngine.h"

#include <algorithm>
#include <array>

namespace ZemoGph {

namespace {

// The element a 1-based tag names, or null for a tag outside the list (the
// subtraction is done in 64 bits, so no tag can overflow).
template <class T>
T* atTag(const std::vector<std::shared_ptr<T>>& list, int tag) {
    const i64 i = static_cast<i64>(tag) - 1;
    if (i < 0 || i >= static_cast<i64>(list.size())) return nullptr;
    return list[static_cast<std::size_t>(i)].get();
}

template <class T>
T* atCursor(const std::vector<std::shared_ptr<T>>& list, i32 cursor) {
    if (cursor < 0 || static_cast<std::size_t>(cursor) >= list.size()) return nullptr;
    return list[static_cast<std::size_t>(cursor)].get();
}

constexpr std::array<const char*, 4> kColourWords{"WHITE", "GREEN", "BLACK", "BLUE"};

// A label key: the fixed label, and whether the value is appended after a
// blank when not empty; TEXT alone takes its value as the label.
struct LabelKey {
    const char* key;
    const char* label;
    bool appendValue;
};
constexpr std::array<LabelKey, 14> kLabelKeys{{
    {"CYCLE", "CYCLE", true},
    {"ON", "ON", false},
    {"STOP", "STOP", false},
    {"RESET", "//", false},
    {"SPINDLE", "SPINDLE", false},
    {"DOOR", "DOOR", false},
    {"CARPET", "CARPET", false},
    {"TEXT", nullptr, false},
    {"PLUS", "+", false},
    {"MINUS", "-", false},
    {"NO_HOOD", "NO HOOD", false},
    {"CHG_UT", "CHG_UT", false},
    {"VACUUM", "VACUUM", false},
    {"VACUUM_1_0", "VACUUM", true},
}};

constexpr const char* kGroupMark = "\xC2\xA7";  // "§"

void clearOut(std::string& text, int& tag, int& panel, CommandButtonType& type) {
    text.clear();
    tag = 0;
    panel = 0;
    type = CommandButtonType::Button;
}

}  // namespace

// ---- building ---------------------------------------------------------------------------

void MWEngine::AddCommandButtonFromString(const std::string& line, int panel) {
    MachineConfiguration cfg(line);
    // 1. A gap.
    if (cfg.FirstParameter == "SPACE") return;
    // 2. The kind.
    auto button = std::make_shared<CommandButton>();
    CommandButton& b = *button;
    b.SetType(cfg.FirstParameter);
    // 3. An axis selector's own label.
    if (b.Type == CommandButtonType::AxisSelector) {
        b.Function = cfg.SecondParameter();
        if (cfg.ContainsKey("GROUP")) b.Function += kGroupMark + cfg.GetValue("GROUP");
    }
    // 4. Colour.
    for (const char* word : kColourWords)
        if (cfg.ContainsKey(word)) {
            b.Color = word;
            break;
        }
    // 5. Label.
    for (const LabelKey& k : kLabelKeys) {
        if (!cfg.ContainsKey(k.key)) continue;
        const std::string value = cfg.GetValue(k.key);
        if (!k.label) {
            b.Function = value;
        } else {
            b.Function = k.label;
            if (k.appendValue && !value.empty()) b.Function += " " + value;
        }
        break;
    }
    // 6.
    if (b.Type == CommandButtonType::Emergency) b.Function = "EM";
    // 7. Lamp.
    const bool light = cfg.ContainsKey("PLC_R");
    if (light) {
        MemoryManager->SetAsReadAddress();
        MemoryManager->GetAddressAndType(cfg.GetValue("PLC_R"), b.rAddress);
    }
    // 8. Write addresses.
    if (cfg.ContainsKey("PLC_W")) {
        std::string value = cfg.GetValue("PLC_W");
        MemoryManager->SetAsWriteAddress();
        if (b.Type == CommandButtonType::ThreePosLightSelector) {
            std::string right;
            const std::size_t first = value.find('/');
            if (first != std::string::npos) {
                const std::size_t second = value.find('/', first + 1);
                right = value.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
                value.resize(first);
            }
            MemoryManager->GetAddressAndType(value, b.wAddressLeft);
            if (first != std::string::npos) MemoryManager->GetAddressAndType(right, b.wAddressRight);
        } else {
            b.CheckAdditionalOptions(value, true);
            // The address parse starts from a cleared address: keep the
            // divider the options gave.
            const double divider = b.wAddressLeft.Kdiv;
            MemoryManager->GetAddressAndType(value, b.wAddressLeft);
            b.wAddressLeft.Kdiv = divider;
        }
    }
    // 9. Into the lists, only now that every part of the line has been read.
    b.Panel = panel;
    CommandButtons.push_back(button);
    if (light) LightButtons.push_back(button);
}

// ---- listing ----------------------------------------------------------------------------

bool MWEngine::GetFirstCommandButton(std::string& text, int& tag, int& panel, CommandButtonType& type) {
    CommandButtonsIndex = 0;
    return GetNextCommandButton(text, tag, panel, type);
}

bool MWEngine::GetNextCommandButton(std::string& text, int& tag, int& panel, CommandButtonType& type) {
    const CommandButton* b = atCursor(CommandButtons, CommandButtonsIndex);
    if (!b) {
        clearOut(text, tag, panel, type);
        return false;
    }
    text = b->Function;
    panel = b->Panel;
    type = b->Type;
    tag = CommandButtonsIndex + 1;
    ++CommandButtonsIndex;
    return true;
}

namespace {

// The light button at the cursor, its tag being its place in the buttons.
bool lightAt(const std::vector<std::shared_ptr<CommandButton>>& lights,
             const std::vector<std::shared_ptr<CommandButton>>& buttons, i32 cursor, std::string& text, int& tag,
             int& panel, CommandButtonType& type, bool& status) {
    const CommandButton* b = atCursor(lights, cursor);
    if (!b) {
        clearOut(text, tag, panel, type);
        status = false;
        return false;
    }
    text = b->Function;
    panel = b->Panel;
    type = b->Type;
    status = b->rAddress.ActVal == 1;
    const auto it = std::find_if(buttons.begin(), buttons.end(), [b](const auto& p) { return p.get() == b; });
    tag = it == buttons.end() ? 0 : static_cast<int>(it - buttons.begin()) + 1;
    return true;
}

}  // namespace

bool MWEngine::GetFirstLightButton(std::string& text, int& tag, int& panel, CommandButtonType& type, bool& status) {
    LightButtonsIndex = 0;
    return lightAt(LightButtons, CommandButtons, LightButtonsIndex, text, tag, panel, type, status);
}

bool MWEngine::GetNextLightButton(std::string& text, int& tag, int& panel, CommandButtonType& type, bool& status) {
    // The cursor stops one past the end, however often the host asks.
    if (LightButtonsIndex < static_cast<i32>(LightButtons.size())) ++LightButtonsIndex;
    return lightAt(LightButtons, CommandButtons, LightButtonsIndex, text, tag, panel, type, status);
}

// ---- execution --------------------------------------------------------------------------

bool MWEngine::ExecuteCommandButton(int tag) {
    CommandButton* b = atTag(CommandButtons, tag);
    if (!b) return false;
    ZemoMem::MemoryAddress& left = b->wAddressLeft;
    switch (b->Type) {
    case CommandButtonType::Selector:
    case CommandButtonType::KeySelector:
        left.ActVal = left.ActVal == 0 ? 1 : 0;
        if (left.Enabled) MemoryManager->SetValue(left);
        break;
    case CommandButtonType::AxisSelector:
        left.ActVal = b->AxisSelector;
        if (left.Enabled) MemoryManager->SetValue(left);
        break;
    default:
        break;
    }
    return true;
}

bool MWEngine::ExecuteCommandButton(int tag, int value) {
    CommandButton* b = atTag(CommandButtons, tag);
    if (!b) return false;
    if (b->wAddressLeft.Enabled) {
        b->wAddressLeft.ActVal = b->PotentiometerValue(value);
        MemoryManager->SetValue(b->wAddressLeft);
    }
    return true;
}

bool MWEngine::ExecuteCommandButtonMouseDown(int tag, const MouseButtonEventArgs& e) {
    CommandButton* b = atTag(CommandButtons, tag);
    if (!b) return false;
    if (e.LeftButton == MouseButtonState::Pressed && b->wAddressLeft.Enabled) {
        b->wAddressLeft.ActVal = 1;
        MemoryManager->SetValue(b->wAddressLeft);
    } else if (e.RightButton == MouseButtonState::Pressed && b->wAddressRight.Enabled) {
        b->wAddressRight.ActVal = 1;
        MemoryManager->SetValue(b->wAddressRight);
    }
    return true;
}

bool MWEngine::ExecuteCommandButtonMouseUp(int tag, const MouseButtonEventArgs& /*e*/) {
    CommandButton* b = atTag(CommandButtons, tag);
    if (!b) return false;
    for (ZemoMem::MemoryAddress* a : {&b->wAddressLeft, &b->wAddressRight}) {
        if (!a->Enabled) continue;
        a->ActVal = 0;
        MemoryManager->SetValue(*a);
    }
    return true;
}

// ---- the cycle's lamp poll ----------------------------------------------------------------

void MWEngine::UpdateLightButtons() {
    // Every lamp is read, none skipped; the host clears the flag.
    for (const auto& b : LightButtons)
        if (b && MemoryManager->GetValue(b->rAddress)) LightButtonsChanged = true;
}

// ---- release ------------------------------------------------------------------------------

void MWEngine::DestroyCommandButtons() {
    LightButtons.clear();
    CommandButtons.clear();
    CommandButtonsIndex = LightButtonsIndex = -1;
}

// ---- menu entries -------------------------------------------------------------------------

void MWEngine::AddShowHideButtonFromNode(const std::string& line, MachineTree::MCHTreeNode* node) {
    if (!node) return;
    const MachineConfiguration& cfg = node->Cfg;
    auto entry = std::make_shared<ShowHideButton>();
    entry->Name = line.empty() ? node->Name : line;
    entry->Visible = !cfg.ContainsKey("HIDE");
    if (!MachineMode && cfg.ContainsKey("PLC_W")) {
        MemoryManager->SetAsWriteAddress();
        MemoryManager->GetAddressAndType(cfg.GetValue("PLC_W"), entry->memAddress);
    }
    entry->Assembly = node->Assembly;
    ShowHideButtons.push_back(entry);
}

bool MWEngine::GetFirstShowHideButton(std::string& name, int& tag, bool& visible) {
    ShowHideButtonsIndex = 0;
    return GetNextShowHideButton(name, tag, visible);
}

bool MWEngine::GetNextShowHideButton(std::string& name, int& tag, bool& visible) {
    const ShowHideButton* e = atCursor(ShowHideButtons, ShowHideButtonsIndex);
    if (!e) {
        name.clear();
        tag = 0;
        visible = false;
        return false;
    }
    name = e->Name;
    visible = e->Visible;
    tag = ShowHideButtonsIndex + 1;
    ++ShowHideButtonsIndex;
    return true;
}

bool MWEngine::ExecuteShowHideButton(int tag, bool visible) {
    ShowHideButton* e = atTag(ShowHideButtons, tag);
    if (!e) return false;
    // 1.
    e->Visible = visible;
    SetAssemblyVisible(e->Assembly, visible);
    // 2. Shown: the next cycle re-applies every visible object. Hidden: the
    //    runtime objects of the assembly stay hidden when they are made.
    if (visible)
        ForceVisibleObjectsRefresh = true;
    else
        HideUncreatedRuntimeObjects(e->Assembly);
    // 3.
    if (e->memAddress.Enabled) {
        e->memAddress.ActVal = visible ? 1 : 0;
        MemoryManager->SetValue(e->memAddress);
    }
    // 4.
    if (!Simulating) Display();
    return e->Visible;
}

std::string MWEngine::GetNameOfSHowHideButton(int tag) const {
    const ShowHideButton* e = atTag(ShowHideButtons, tag);
    return e ? e->Name : std::string();
}

bool MWEngine::GetShowHideButtonVisible(int tag) const {
    const ShowHideButton* e = atTag(ShowHideButtons, tag);
    return e && e->Visible;
}

void MWEngine::HideUncreatedRuntimeObjects(ZemoKit::LtAssembly assembly) {
    if (!assembly) return;
    for (const auto& r : RuntimeObjects)
        if (r && r->Assembly == assembly) r->Visible = false;
}

void MWEngine::DestroyShowHideButtons() {
    ShowHideButtons.clear();
    ShowHideButtonsIndex = -1;
}

// ---- click objects ------------------------------------------------------------------------

void MWEngine::AddClickObjectFromNode(const std::string& line, MachineTree::MCHTreeNode* node) {
    using namespace ZemoKit;
    auto c = std::make_shared<ClickObject>();
    // 1. address[/option]
    std::string address = line, option;
    const std::size_t slash = line.find('/');
    if (slash != std::string::npos) {
        address = line.substr(0, slash);
        option = line.substr(slash + 1);
    }
    MemoryManager->SetAsWriteAddress();
    MemoryManager->GetAddressAndType(address, c->memAddress);
    // 2. The part and, when its colour names a material of the tree, that
    //    material's colour as both colours.
    if (node) {
        c->Assembly = node->Assembly;
        if (mchTree && node->Cfg.ContainsKey("COL")) {
            const auto it = mchTree->Materials.find(node->Cfg.GetValue("COL"));
            if (it != mchTree->Materials.end() && it->second && it->second->Material) {
                c->Material = it->second;
                LtData colour;
                if (MwMaterialGetProperty(it->second->Material, kMwMaterialColour, &colour) == kLtStatusSuccess &&
                    colour.type == kLtColour) {
                    const float* rgb = colour.value.colour;
                    c->SetOriginalColour(rgb[0], rgb[1], rgb[2]);
                    c->SetClickedColour(rgb[0], rgb[1], rgb[2]);
                }
            }
        }
    }
    // 3. COLRRGGBB: the colour while pressed.
    if (option.rfind("COL", 0) == 0) c->SetClickedColour(std::string_view(option).substr(3));
    ClickObjects.push_back(c);
}

void MWEngine::PerformClickObjectEvent(int x, int y) {
    using namespace ZemoKit;
    if (ClickObjects.empty()) return;
    std::lock_guard<ViewLock> g(viewLock);
    LtPoint origin{}, direction{};
    if (LiDrawableProjectImageToWorld(Drawable, Viewport, {static_cast<double>(x), static_cast<double>(y)}, &origin,
                                      &direction) != kLtStatusSuccess)
        return;
    LtPickedEntityList list = LiViSolidPick(Viewport, origin, direction, 3, kLiEntityFace, 0.0, 1);
    if (!list) return;
    LtEntity entity;
    u32 type = 0;
    double distance = 0;
    if (LiViPickedEntityExpand(LiViPickedEntityListGetFirst(list), &entity, &type, &distance) == kLtStatusSuccess &&
        type == kLiEntityFace) {
        const LtAssembly assembly = LiViSolidGetAssembly(LiViEntityGetSessionPrim(entity, type));
        for (const auto& c : ClickObjects) {
            if (!c || !assembly || c->Assembly != assembly) continue;
            c->ChangeStatus();
            MemoryManager->SetValue(c->memAddress);
            if (c->Material && c->Material->Material) {
                std::array<float, 3> rgb{};
                if (c->Pressed)
                    c->GetClickedColour(rgb);
                else
                    c->GetOriginalColour(rgb);
                MwMaterialSetColour(c->Material->Material, rgb[0], rgb[1], rgb[2]);
            }
            break;
        }
    }
    LiViPickedEntityListDestroy(list);
}

void MWEngine::DestroyClickObjects() {
    for (auto& c : ClickObjects)
        if (c) c->Dispose();
    ClickObjects.clear();
}

}  // namespace ZemoGph
