// MachineConfiguration.cpp - the fields of one configuration line, the
// search cursor, numeric reads and the kit operations driven by the keys.
//
// Who calls it: see MachineConfiguration.h (load time and object rebuilds).
// Never: read a number through the locale (CfgText only), leave a transform
// it copied undestroyed, index outside Commands/Values (the cursor is clamped
// on every use, since Remove may shorten the lists under it).
#include "MachineConfiguration.h"

#include "CommonFunctions.h"

#include <cmath>

namespace ZemoGph {

using namespace ZemoKit;

namespace {

// The operand order sets the sign: 1/0/0 with 0/1/0 gives 0/0/1, while the swapped call gives
// 0/0/-1.
Point3 cross(const Point3& a, const Point3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Empty parts are kept, so "1//3" gives three parts and an empty text gives one empty part;
// callers can therefore read the first part without a size check. The parts are views into `text`
// and must not outlive it.
std::vector<std::string_view> splitAll(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string vectorText(const Point3& v) {
    return CfgText::formatDouble(v[0]) + "/" + CfgText::formatDouble(v[1]) + "/" + CfgText::formatDouble(v[2]);
}

}  // namespace

// Replaces the whole content, so the cursor goes back to -1 with it. "HEAD, OFSX = 1=2 ,FLAG"
// gives FirstParameter "HEAD", Commands "OFSX" and "FLAG", Values "12" and "". Each branch appends
// to both lists, which keeps Commands[i] and Values[i] a pair; every other method relies on that.
void MachineConfiguration::Create(std::string_view line) {
    FirstParameter.clear();
    Commands.clear();
    Values.clear();
    lastIndex_ = -1;
    const std::vector<std::string_view> fields = splitAll(CfgText::trim(line), ',');
    FirstParameter = std::string(CfgText::trim(fields[0]));
    Commands.reserve(fields.size() - 1);
    Values.reserve(fields.size() - 1);
    for (size_t i = 1; i < fields.size(); ++i) {
        const std::string_view field = CfgText::trim(fields[i]);
        const size_t eq = field.find('=');
        if (eq == std::string_view::npos) {
            // A bare key still needs its empty value, or the later values would shift against
            // their keys.
            Commands.emplace_back(field);
            Values.emplace_back();
            continue;
        }
        const std::vector<std::string_view> pieces = splitAll(field, '=');
        Commands.emplace_back(CfgText::trim(pieces[0]));
        std::string value;
        // Further '=' signs are dropped and the trimmed pieces joined, so a value never holds '='
        // after parsing.
        for (size_t k = 1; k < pieces.size(); ++k) value += CfgText::trim(pieces[k]);
        Values.push_back(std::move(value));
    }
}

// First exact, case-sensitive match at or after `from`, or -1. A negative start counts as 0 and a
// start past the end finds nothing, so callers may pass a stale cursor.
int MachineConfiguration::find(std::string_view key, int from) const {
    for (int i = std::max(from, 0); i < Count(); ++i)
        if (Commands[static_cast<size_t>(i)] == key) return i;
    return -1;
}

// Shared base of the TryGet lookups, and the place where they move the cursor. After a hit the
// cursor is one past the match: a key at indexes 1 and 3 leaves 2, then 4.
bool MachineConfiguration::search(std::string_view key, int from, std::string& value) {
    const int i = find(key, from);
    if (i < 0) {
        // Parking the cursor at the end makes a following TryGetNextValue fail too instead of
        // starting over.
        lastIndex_ = Count();
        value.clear();
        return false;
    }
    lastIndex_ = i + 1;
    value = Values[static_cast<size_t>(i)];
    return true;
}

// Does not look for an existing key, so duplicates can arise; the lookups from index 0 then see
// the earliest one.
void MachineConfiguration::Add(std::string_view key, std::string_view value) {
    Commands.emplace_back(key);
    Values.emplace_back(value);
}

// Only the first entry with the key is changed; later duplicates keep their values. The cursor is
// not moved.
void MachineConfiguration::AddOrSetValue(std::string_view key, std::string_view value) {
    const int i = find(key, 0);
    if (i < 0)
        Add(key, value);
    else
        Values[static_cast<size_t>(i)] = std::string(value);
}

void MachineConfiguration::SetValue(std::string_view key, std::string_view value) {
    const int i = find(key, 0);
    if (i >= 0) Values[static_cast<size_t>(i)] = std::string(value);
}

// Leaves the cursor alone, so it can be used in the middle of a TryGetNextValue walk. A missing
// key and a key without a value both answer "", and ContainsKey tells them apart.
std::string MachineConfiguration::GetValue(std::string_view key) const {
    const int i = find(key, 0);
    return i < 0 ? std::string() : Values[static_cast<size_t>(i)];
}

bool MachineConfiguration::ContainsKey(std::string_view key) const { return find(key, 0) >= 0; }

// Drops the first match only. Both lists lose the same index to stay paired, and the cursor is not
// adjusted, so entries behind the removed one move down under a running walk.
void MachineConfiguration::Remove(std::string_view key) {
    const int i = find(key, 0);
    if (i < 0) return;
    Commands.erase(Commands.begin() + i);
    Values.erase(Values.begin() + i);
}

// Judges and removes only the first match; an entry whose value is a variable stays so that it can
// still be filled in later.
void MachineConfiguration::RemoveIfNotVariable(std::string_view key) {
    const int i = find(key, 0);
    if (i < 0 || IsVariable(Values[static_cast<size_t>(i)])) return;
    Commands.erase(Commands.begin() + i);
    Values.erase(Values.begin() + i);
}

bool MachineConfiguration::TryGetValue(std::string_view key, std::string& value) { return search(key, 0, value); }

bool MachineConfiguration::TryGetFirstValue(std::string_view key, std::string& value) {
    return search(key, 0, value);
}

// The default stands in for a key that is present without a value. A missing key gives false and
// an empty `value`, not the default.
bool MachineConfiguration::TryGetValue(std::string_view key, std::string& value, std::string_view defaultValue) {
    if (!search(key, 0, value)) return false;
    if (value.empty()) value = std::string(defaultValue);
    return true;
}

// Continues from the shared cursor, so any other TryGet call in between, even for another key,
// changes where this search starts. With the cursor at -1 it acts like TryGetFirstValue.
bool MachineConfiguration::TryGetNextValue(std::string_view key, std::string& value) {
    return search(key, lastIndex_ < 0 ? 0 : lastIndex_, value);
}

// Always throws. Every status other than Overflow is reported as a format error, and without an
// origin node the line's FirstParameter names the place.
void MachineConfiguration::raise(CfgText::NumberStatus status, std::string_view key, std::string_view text) const {
    throw CfgError(status == CfgText::NumberStatus::Overflow ? CfgError::Kind::Overflow : CfgError::Kind::Format,
                   std::string(key), std::string(text), originNode_.empty() ? FirstParameter : originNode_,
                   originLine_);
}

// Same splitting rule as splitAll, but the parts are owned copies that may outlive `text`.
std::vector<std::string> MachineConfiguration::SplitParts(std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t slash = text.find('/', start);
        parts.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

// Collects duplicates in line order. It uses the shared cursor and leaves it at the end, which
// finishes any walk the caller had under way.
std::vector<std::string> MachineConfiguration::AllValues(std::string_view key) {
    std::vector<std::string> values;
    std::string v;
    if (!TryGetFirstValue(key, v)) return values;
    values.push_back(v);
    while (TryGetNextValue(key, v)) values.push_back(v);
    return values;
}

double MachineConfiguration::ToDouble(std::string_view key, std::string_view text) const {
    double v = 0;
    const auto status = CfgText::parseDouble(text, v);
    if (status != CfgText::NumberStatus::Ok) raise(status, key, text);
    return v;
}

// A number that parses but is refused by isSize is raised as an overflow, so callers see one error
// type for both cases.
double MachineConfiguration::ToSize(std::string_view key, std::string_view text) const {
    const double v = ToDouble(key, text);
    if (!CfgText::isSize(v)) raise(CfgText::NumberStatus::Overflow, key, text);
    return v;
}

i16 MachineConfiguration::ToInt16(std::string_view key, std::string_view text) const {
    i16 v = 0;
    const auto status = CfgText::parseInt16(text, v);
    if (status != CfgText::NumberStatus::Ok) raise(status, key, text);
    return v;
}

i32 MachineConfiguration::ToInt32(std::string_view key, std::string_view text) const {
    i32 v = 0;
    const auto status = CfgText::parseInt32(text, v);
    if (status != CfgText::NumberStatus::Ok) raise(status, key, text);
    return v;
}

// `number` is zeroed before the lookup, so a missing key gives false and 0. The text goes to the
// parser even if it is a variable; text the parser refuses raises CfgError.
bool MachineConfiguration::TryGetDoubleValue(std::string_view key, double& number) {
    std::string text;
    number = 0;
    if (!TryGetValue(key, text)) return false;
    number = ToDouble(key, text);
    return true;
}

// Unlike the two-argument form, this one answers 0 for a variable without parsing it. The caller
// cannot tell that 0 from a missing key or a real zero.
double MachineConfiguration::TryGetDoubleValue(std::string_view key) {
    std::string text;
    if (!TryGetValue(key, text) || IsVariable(text)) return 0;
    return ToDouble(key, text);
}

i16 MachineConfiguration::TryGetIntValue(std::string_view key) {
    std::string text;
    if (!TryGetValue(key, text)) return 0;
    return ToInt16(key, text);
}

// Rebuilds the line in stored order. Entries with an empty key are skipped and empty values lose
// their '=', so "M,A=1,,B=" comes back as "M,A=1,B".
std::string MachineConfiguration::GetAsString() const {
    std::string out = FirstParameter;
    for (size_t i = 0; i < Commands.size(); ++i) {
        if (Commands[i].empty()) continue;
        out += ',';
        out += Commands[i];
        if (!Values[i].empty()) {
            out += '=';
            out += Values[i];
        }
    }
    return out;
}

bool MachineConfiguration::FindFirstVariableValue(std::string& value) {
    lastIndex_ = -1;
    return FindNextVariableValue(value);
}

// Here the cursor rests on the found entry itself, not one past it as in search(), because
// SetActualVariableValue writes at that index. Hence the +1 at the start, which also turns the
// initial -1 into 0.
bool MachineConfiguration::FindNextVariableValue(std::string& value) {
    for (int i = std::max(lastIndex_ + 1, 0); i < Count(); ++i) {
        if (IsVariable(Values[static_cast<size_t>(i)])) {
            lastIndex_ = i;
            value = Values[static_cast<size_t>(i)];
            return true;
        }
    }
    lastIndex_ = Count();
    value.clear();
    return false;
}

// Must follow FindFirstVariableValue or FindNextVariableValue directly: a TryGet call in between
// leaves the cursor on a different entry. After a failed find the cursor equals Count() and
// nothing is written.
void MachineConfiguration::SetActualVariableValue(std::string_view value) {
    if (lastIndex_ >= 0 && lastIndex_ < Count()) Values[static_cast<size_t>(lastIndex_)] = std::string(value);
}

bool MachineConfiguration::SplitVectorValues(std::string_view text, double& x, double& y, double& z,
                                             std::string_view key) const {
    const std::vector<std::string_view> parts = splitAll(text, '/');
    if (parts.size() != 3) return false;
    // All three numbers are parsed before any output is assigned, so an error in the third part
    // leaves the caller's vector whole.
    const double a = ToDouble(key, parts[0]);
    const double b = ToDouble(key, parts[1]);
    const double c = ToDouble(key, parts[2]);
    x = a;
    y = b;
    z = c;
    return true;
}

// Adds OFSX..Z and OFSX+..Z+ to the given point, or to zero with `reset`. OFSX=10 and OFSX+=5 give
// x = 15; with position vectors in use and PVECTORX=0/1/0 the same 15 goes to y instead.
bool MachineConfiguration::GetOffsetValues(double& x, double& y, double& z, bool reset, bool usePositionVectors) {
    if (reset) x = y = z = 0;
    // These unit axes stay in force for a PVECTOR key that is missing or does not have exactly
    // three parts.
    Point3 p[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    if (usePositionVectors) {
        const char* keys[3] = {"PVECTORX", "PVECTORY", "PVECTORZ"};
        for (int k = 0; k < 3; ++k) {
            std::string text;
            if (TryGetValue(keys[k], text)) SplitVectorValues(text, p[k][0], p[k][1], p[k][2], keys[k]);
        }
    }
    const char* keys[6] = {"OFSX", "OFSY", "OFSZ", "OFSX+", "OFSY+", "OFSZ+"};
    for (int k = 0; k < 6; ++k) {
        double d = 0;
        if (!TryGetDoubleValue(keys[k], d)) continue;
        // Index k % 3 pairs each plain key with its "+" key on the same direction, so the order of
        // `keys` matters.
        const Point3& v = p[k % 3];
        x += d * v[0];
        y += d * v[1];
        z += d * v[2];
    }
    // Tests the total, not the presence of keys: offsets of 5 and -5 cancel to false, and without
    // `reset` a non-zero starting point alone gives true.
    return !(x == 0 && y == 0 && z == 0);
}

bool MachineConfiguration::GetOffsetValues(std::array<double, 3>& xyz, bool reset, bool usePositionVectors) {
    return GetOffsetValues(xyz[0], xyz[1], xyz[2], reset, usePositionVectors);
}

// Outputs of missing keys keep what the caller put there, so callers must initialise them. The
// answer reflects only the values read: a present key with 0 is stored but does not make it true.
bool MachineConfiguration::readGroup(const char* kx, const char* ky, const char* kz, double& x, double& y,
                                     double& z) {
    bool nonZero = false;
    double* outs[3] = {&x, &y, &z};
    const char* keys[3] = {kx, ky, kz};
    for (int k = 0; k < 3; ++k) {
        double d = 0;
        if (!TryGetDoubleValue(keys[k], d)) continue;
        *outs[k] = d;
        if (d != 0) nonZero = true;
    }
    return nonZero;
}

bool MachineConfiguration::GetAdditionalRotations(double& x, double& y, double& z) {
    return readGroup("ADD_ROT_X", "ADD_ROT_Y", "ADD_ROT_Z", x, y, z);
}

bool MachineConfiguration::GetNoRotOffsets(double& x, double& y, double& z) {
    return readGroup("NO_ROT_OFSX", "NO_ROT_OFSY", "NO_ROT_OFSZ", x, y, z);
}

bool MachineConfiguration::GetFixedRotations(double& x, double& y, double& z) {
    return readGroup("FIX_ROTX", "FIX_ROTY", "FIX_ROTZ", x, y, z);
}

// Needs at least two of the three vectors and derives the missing one; with fewer, the solid's
// axes stay as they are. When all three are given, VECTORY is read but has no effect on the
// result.
void MachineConfiguration::SetSolidAxes(LtSessionPrim solid) {
    Point3 v[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    bool present[3] = {false, false, false};
    const char* keys[3] = {"VECTORX", "VECTORY", "VECTORZ"};
    for (int k = 0; k < 3; ++k) {
        std::string text;
        // Presence of the key is what counts below; a value without exactly three parts leaves the
        // unit axis in place.
        present[k] = TryGetValue(keys[k], text);
        if (present[k]) SplitVectorValues(text, v[k][0], v[k][1], v[k][2], keys[k]);
    }
    Point3 x = v[0], z = v[2];
    if (present[0] && present[2]) {
        // X and Z as given.
    } else if (present[1] && present[2]) {
        // VECTORY=0/1/0 with VECTORZ=0/0/1 gives X = -1/0/0; swapping the operands would turn the
        // X axis of such machines around.
        x = cross(v[2], v[1]);  // Z x Y: a left-handed frame, as stored machine files expect
    } else if (present[0] && present[1]) {
        z = cross(v[0], v[1]);
    } else {
        return;
    }
    LiViSolidSetAxes(solid, x, z);
}

// BOX and CYL exclude each other, and a model has neither; the three SetAs methods keep that rule
// by removing the competing key first.
void MachineConfiguration::SetAsModel() {
    Remove("BOX");
    Remove("CYL");
}

void MachineConfiguration::SetAsCylinder(std::string_view value) {
    Remove("BOX");
    AddOrSetValue("CYL", value);
}

void MachineConfiguration::SetAsBox(std::string_view value) {
    Remove("CYL");
    AddOrSetValue("BOX", value);
}

// AddOrSetValue copies the texts, so callers may pass views of temporaries that live until this
// call returns.
void MachineConfiguration::setThree(const char* kx, const char* ky, const char* kz, std::string_view x,
                                    std::string_view y, std::string_view z) {
    AddOrSetValue(kx, CfgText::trim(x));
    AddOrSetValue(ky, CfgText::trim(y));
    AddOrSetValue(kz, CfgText::trim(z));
}

// Checks the part count before writing, so "1/2" changes none of the keys. The setters built on it
// ignore the answer, and a text of the wrong shape leaves the old values standing.
bool MachineConfiguration::setThreeFromText(const char* kx, const char* ky, const char* kz, std::string_view xyz) {
    const std::vector<std::string_view> parts = splitAll(xyz, '/');
    if (parts.size() != 3) return false;
    setThree(kx, ky, kz, parts[0], parts[1], parts[2]);
    return true;
}

// An empty text means "leave this group as it is", not "set it to zero".
void MachineConfiguration::SetModelOffsetAndRotation(std::string_view offsetText, std::string_view rotationText) {
    if (!offsetText.empty()) setThreeFromText("MODEL_OFSX", "MODEL_OFSY", "MODEL_OFSZ", offsetText);
    if (!rotationText.empty()) setThreeFromText("MODEL_ROTX", "MODEL_ROTY", "MODEL_ROTZ", rotationText);
}

void MachineConfiguration::SetOffset(double x, double y, double z) {
    setThree("OFSX+", "OFSY+", "OFSZ+", CfgText::formatDouble(x), CfgText::formatDouble(y),
             CfgText::formatDouble(z));
}

void MachineConfiguration::SetOffset(std::string_view x, std::string_view y, std::string_view z) {
    setThree("OFSX+", "OFSY+", "OFSZ+", x, y, z);
}

void MachineConfiguration::SetOffset(std::string_view xyz) { setThreeFromText("OFSX+", "OFSY+", "OFSZ+", xyz); }

void MachineConfiguration::SetNoRotOffset(double x, double y, double z) {
    setThree("NO_ROT_OFSX", "NO_ROT_OFSY", "NO_ROT_OFSZ", CfgText::formatDouble(x), CfgText::formatDouble(y),
             CfgText::formatDouble(z));
}

void MachineConfiguration::SetNoRotOffset(std::string_view xyz) {
    setThreeFromText("NO_ROT_OFSX", "NO_ROT_OFSY", "NO_ROT_OFSZ", xyz);
}

void MachineConfiguration::SetAdditionalRotation(std::string_view x, std::string_view y, std::string_view z) {
    setThree("ADD_ROT_X", "ADD_ROT_Y", "ADD_ROT_Z", x, y, z);
}

void MachineConfiguration::SetAdditionalRotation(std::string_view xyz) {
    setThreeFromText("ADD_ROT_X", "ADD_ROT_Y", "ADD_ROT_Z", xyz);
}

void MachineConfiguration::SetSizes(std::string_view x, std::string_view y, std::string_view z) {
    setThree("PLC_SX", "PLC_SY", "PLC_SZ", x, y, z);
}

void MachineConfiguration::ClearOffset() {
    Remove("OFSX+");
    Remove("OFSY+");
    Remove("OFSZ+");
}

void MachineConfiguration::ClearNoRotOffset() {
    Remove("NO_ROT_OFSX");
    Remove("NO_ROT_OFSY");
    Remove("NO_ROT_OFSZ");
}

void MachineConfiguration::ClearAdditionalRotation() {
    Remove("ADD_ROT_X");
    Remove("ADD_ROT_Y");
    Remove("ADD_ROT_Z");
}

// Only keys present in `other` are touched, and its cursor moves too, which is why it is not
// const. 2.5 here and 1.5 there give 4; a missing key here counts as 0 and is added.
void MachineConfiguration::AddOffsets(MachineConfiguration& other) {
    for (const char* key : {"OFSX+", "OFSY+", "OFSZ+"}) {
        double theirs = 0;
        if (!other.TryGetDoubleValue(key, theirs)) continue;
        const double mine = TryGetDoubleValue(key);
        AddOrSetValue(key, CfgText::formatDouble(mine + theirs));
    }
}

// Missing keys and variables count as 0. The values are narrowed to single precision, unlike those
// in RotateSessionSolid.
LtVector MachineConfiguration::floatTriple(const char* kx, const char* ky, const char* kz) {
    return {static_cast<float>(TryGetDoubleValue(kx)), static_cast<float>(TryGetDoubleValue(ky)),
            static_cast<float>(TryGetDoubleValue(kz))};
}

void MachineConfiguration::MoveSolidUsingOffsetsPlus(LtPrim solid, bool inSolidFrame) {
    LtVector v = floatTriple("OFSX+", "OFSY+", "OFSZ+");
    // A zero offset ends here, before a transform is copied for nothing.
    if (std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) == 0.0f) return;
    if (inSolidFrame) {
        // The copy belongs to this method and must be destroyed here. Without one, the offset is
        // used as it stands.
        if (LtTransform copy = LiPrimitiveCopySolidTransform(solid)) {
            MwTransformVector(&v, v, copy);
            MwTransformDestroy(copy);
        }
    }
    CommonFunctions::MoveSolid(solid, v[0], v[1], v[2]);
}

// Works on the caller's own transform, so there is nothing to destroy. The offset is converted
// before the move changes that transform.
void MachineConfiguration::MoveTransformUsingOffsetsPlus(LtTransform transform, bool inTransformFrame) {
    LtVector v = floatTriple("OFSX+", "OFSY+", "OFSZ+");
    if (std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) == 0.0f) return;
    if (inTransformFrame && transform) MwTransformVector(&v, v, transform);
    CommonFunctions::MoveTransform(transform, v[0], v[1], v[2]);
}

// Model offsets are always taken in the solid's own frame, so there is no flag as in
// MoveSolidUsingOffsetsPlus.
void MachineConfiguration::MoveSolidUsingModelOffsets(LtPrim solid) {
    LtVector v = floatTriple("MODEL_OFSX", "MODEL_OFSY", "MODEL_OFSZ");
    if (LtTransform copy = LiPrimitiveCopySolidTransform(solid)) {
        MwTransformVector(&v, v, copy);
        MwTransformDestroy(copy);
    }
    CommonFunctions::MoveSolid(solid, v[0], v[1], v[2]);
}

// The angles are summed per axis and applied as one rotation: FIX_ROTZ=90 with ADD_ROT_Z=-30 turns
// by 60 degrees.
void MachineConfiguration::RotateSolidUsingAddAndFixRotations(LtPrim solid) {
    const LtVector fix = floatTriple("FIX_ROTX", "FIX_ROTY", "FIX_ROTZ");
    const LtVector add = floatTriple("ADD_ROT_X", "ADD_ROT_Y", "ADD_ROT_Z");
    CommonFunctions::RotateSolid(solid, fix[0] + add[0], fix[1] + add[1], fix[2] + add[2]);
}

void MachineConfiguration::RotateTransformUsingAddAndFixRotations(LtTransform transform) {
    const LtVector fix = floatTriple("FIX_ROTX", "FIX_ROTY", "FIX_ROTZ");
    const LtVector add = floatTriple("ADD_ROT_X", "ADD_ROT_Y", "ADD_ROT_Z");
    CommonFunctions::RotateTransform(transform, fix[0] + add[0], fix[1] + add[1], fix[2] + add[2]);
}

void MachineConfiguration::RotateSolidUsingModelRotation(LtPrim solid) {
    const LtVector r = floatTriple("MODEL_ROTX", "MODEL_ROTY", "MODEL_ROTZ");
    CommonFunctions::RotateSolid(solid, r[0], r[1], r[2]);
}

void MachineConfiguration::RotateSessionSolid(LtSessionPrim solid) {
    if (!solid) return;
    const double rx = TryGetDoubleValue("FIX_ROTX") + TryGetDoubleValue("ADD_ROT_X");
    const double ry = TryGetDoubleValue("FIX_ROTY") + TryGetDoubleValue("ADD_ROT_Y");
    const double rz = TryGetDoubleValue("FIX_ROTZ") + TryGetDoubleValue("ADD_ROT_Z");
    if (rx == 0 && ry == 0 && rz == 0) return;
    LtPoint x{1, 0, 0}, z{0, 0, 1};
    LiViSolidGetAxes(solid, &x, &z);
    // The kit hands over X and Z only, so Y is derived as Z x X: 0/0/1 and 1/0/0 give 0/1/0. Only
    // X and Z are written back.
    Point3 y = cross(z, x);
    CommonFunctions::Rotate3VectorsAround3Axes(x, y, z, x, y, z, rx, ry, rz);
    LiViSolidSetAxes(solid, x, z);
}

// Keeps the VECTOR keys in step with the ROT keys. Presence decides, not value: ROTX=0 alone
// writes the unturned axes, while no ROT key at all removes the vectors. All angles are read
// first, so a number error leaves the stored vectors unchanged.
void MachineConfiguration::CalculateVectorsFromRotations() {
    double rx = 0, ry = 0, rz = 0;
    const bool hasX = TryGetDoubleValue("ROTX", rx);
    const bool hasY = TryGetDoubleValue("ROTY", ry);
    const bool hasZ = TryGetDoubleValue("ROTZ", rz);
    if (!hasX && !hasY && !hasZ) {
        Remove("VECTORX");
        Remove("VECTORY");
        Remove("VECTORZ");
        return;
    }
    Point3 u{1, 0, 0}, v{0, 1, 0}, w{0, 0, 1};
    CommonFunctions::RotateVectorsAroundXYZ(u, v, w, rx, ry, rz);
    AddOrSetValue("VECTORX", vectorText(u));
    AddOrSetValue("VECTORY", vectorText(v));
    AddOrSetValue("VECTORZ", vectorText(w));
}

// Empties the lists and resets the cursor but leaves FirstParameter; Create can fill the object
// again.
void MachineConfiguration::Dispose() {
    Commands.clear();
    Values.clear();
    lastIndex_ = -1;
}

}  // namespace ZemoGph
