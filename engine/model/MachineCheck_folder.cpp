// MachineCheck_folder.cpp - the check of a whole machine folder (see
// MachineCheck.h): the bytes of machine.cfg, its tree, the colour file, every
// model file a node takes and the tool database, read as the host and the
// engine read them, so that what the engine would drop, ignore or clamp is
// said before the machine is built.
//
// Who calls it: zgcfg and zgsim (one call per run), the tests and the fuzz
// target. Load time only; no kit session, no memory image.
// Never: throw (a file that cannot be read is an issue), stop at the first
// issue of a file (except where one file would give thousands: the text
// issues of machine.cfg and the model points are reported with a count).
#include "MachineCheck.h"

#include "CfgText.h"
#include "ColourNames.h"
#include "KitGeomBuild.h"
#include "KitGeomIo.h"
#include "TarvoDatabase.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace ZemoGph {

namespace {

// Text issues of one file reported one by one; the rest are counted.
constexpr int kMaxTextIssues = 10;

CfgIssue fileIssue(CfgIssue::Severity s, const std::string& file, int line, std::string message) {
    CfgIssue i;
    i.severity = s;
    i.file = file;
    i.line = line;
    i.message = std::move(message);
    return i;
}

std::string hexByte(unsigned c) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", c & 0xFFu);
    return b;
}

std::string number(double v) { return CfgText::formatDouble(v); }

// Whether bytes[at...] begins with the lower-case ASCII word, in any case.
bool wordAt(const std::string& bytes, std::size_t at, std::string_view word) {
    if (bytes.size() - std::min(at, bytes.size()) < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = bytes[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// The place of the first point beyond the reach: "line N" of an ASCII file
// (the line of its "vertex"), else "triangle N" of a binary one.
std::string pointPlace(const std::string& bytes, std::size_t triangle, int corner, int& line) {
    line = 0;
    const bool ascii = wordAt(bytes, 0, "solid") &&
                       bytes.find("facet", 0) != std::string::npos &&
                       !(bytes.size() >= 84 && [&] {
                           std::uint32_t n = 0;
                           std::memcpy(&n, bytes.data() + 80, 4);
                           return std::uint64_t{84} + std::uint64_t{50} * n == bytes.size();
                       }());
    if (!ascii) return "triangle " + std::to_string(triangle + 1);
    // The (3 * triangle + corner + 1)-th "vertex" word.
    const std::size_t want = triangle * 3 + static_cast<std::size_t>(corner);
    std::size_t seen = 0;
    int current = 1;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            ++current;
            continue;
        }
        if ((bytes[i] == 'v' || bytes[i] == 'V') && wordAt(bytes, i, "vertex") &&
            (i == 0 || std::isspace(static_cast<unsigned char>(bytes[i - 1])))) {
            if (seen++ == want) {
                line = current;
                return "triangle " + std::to_string(triangle + 1);
            }
            i += 5;
        }
    }
    return "triangle " + std::to_string(triangle + 1);
}

// One model file as the host loads it (every triangle, points rounded to
// single precision as the kit keeps them) and as the kit ends a triangle
// solid: unreadable or beyond the reach is an error, a repair a warning.
// True when a warning or error was given.
bool checkModel(const std::string& node, const std::string& file, bool isStock, MachineCheckResult& result) {
    std::string bytes;
    if (!CfgText::readFile(file, bytes)) {
        CfgIssue i = fileIssue(CfgIssue::Severity::Error, file, 0, "the model file cannot be read");
        i.node = node;
        result.issues.push_back(std::move(i));
        return true;
    }
    return checkModelData(node, file, bytes, isStock, result);
}

}  // namespace

bool checkModelData(const std::string& node, const std::string& file, const std::string& bytes, bool isStock,
                    MachineCheckResult& result) {
    const std::size_t before = result.issues.size();
    auto add = [&](CfgIssue::Severity s, int line, std::string message) {
        CfgIssue i = fileIssue(s, file, line, std::move(message));
        i.node = node;
        result.issues.push_back(std::move(i));
    };
    kitgeom::Mesh raw;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (kitgeom::readStl({data, bytes.size()}, kitgeom::StlFormat::Auto, 0.0, raw) != kitgeom::GeomStatus::Ok ||
        raw.triangles.empty()) {
        add(CfgIssue::Severity::Error, 0, "not a readable STL model: the node would have no solid");
        return true;
    }
    // Points beyond the reach (or not numbers): the first is placed, the rest counted.
    std::size_t far = 0;
    for (std::size_t t = 0; t < raw.triangles.size(); ++t)
        for (int k = 0; k < 3; ++k) {
            const kitgeom::Vec3& p = raw.vertices[raw.triangles[t][static_cast<std::size_t>(k)]];
            const bool inside = std::fabs(p.x) <= kMachineReachMm && std::fabs(p.y) <= kMachineReachMm &&
                                std::fabs(p.z) <= kMachineReachMm;
            if (inside) continue;
            if (far++ == 0) {
                int line = 0;
                const std::string place = pointPlace(bytes, t, k, line);
                add(CfgIssue::Severity::Error, line,
                    place + ": the point (" + number(p.x) + ", " + number(p.y) + ", " + number(p.z) +
                        ") lies beyond the machine's reach (" + number(kMachineReachMm) + " mm from its origin)");
            }
        }
    if (far > 1)
        add(CfgIssue::Severity::Error, 0, std::to_string(far) + " points in all lie beyond the machine's reach");
    if (far > 0) return true;
    // The solid the kit makes of these faces.
    kitgeom::TriangleSoup soup;
    auto rounded = [](const kitgeom::Vec3& v) {
        return kitgeom::Vec3{static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
    };
    for (const kitgeom::Triangle& t : raw.triangles)
        soup.addFace(rounded(raw.vertices[t[0]]), rounded(raw.vertices[t[1]]), rounded(raw.vertices[t[2]]));
    kitgeom::Mesh mesh;
    kitgeom::MeshRepair repair;
    if (soup.end(kitgeom::kTriangleSolidCloseTolerance, mesh, &repair) != kitgeom::GeomStatus::Ok) {
        add(CfgIssue::Severity::Error, 0, "the model's faces hold no solid (every face is degenerate)");
        return true;
    }
    std::string repaired;
    if (repair.coarseWeld) repaired = "its points were welded within 0.01 mm to close it";
    if (repair.openEdges > 0 && repair.closed)
        repaired += (repaired.empty() ? "" : "; ") + std::to_string(repair.openEdges) +
                    " edges were open: the gaps were closed";
    if (repair.flippedFaces > 0)
        repaired += (repaired.empty() ? "" : "; ") + std::to_string(repair.flippedFaces) + " of " +
                    std::to_string(repair.faces) + " faces were turned over to face outward";
    if (!repaired.empty()) add(CfgIssue::Severity::Warning, 0, "the model was repaired: " + repaired);
    if (!repair.closed && !isStock) {
        const kitgeom::EdgeReport r = kitgeom::edgeReport(mesh);
        add(CfgIssue::Severity::Warning, 0,
            "the model is not closed (" + std::to_string(r.boundaryEdges) +
                " open edges): a clash inside it is found only where a surface is touched");
    }
    return result.issues.size() != before;
}

void checkMachineText(std::string_view bytes, MachineCheckResult& result) {
    const std::vector<std::string> lines = CfgText::decodeLines(bytes);
    int reported = 0, more = 0;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        unsigned control = 256;
        bool notUtf8 = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            if ((c < 0x20 && c != '\t') || c == 0x7F) {
                control = c;
                break;
            }
            // U+FFFD, what the decoder makes of bytes that are not UTF-8.
            if (c == 0xEF && i + 2 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0xBF &&
                static_cast<unsigned char>(line[i + 2]) == 0xBD)
                notUtf8 = true;
        }
        if (control == 256 && !notUtf8) continue;
        if (reported >= kMaxTextIssues) {
            ++more;
            continue;
        }
        ++reported;
        const int number = static_cast<int>(n) + 1;
        if (control != 256)
            result.issues.push_back(fileIssue(CfgIssue::Severity::Error, "", number,
                                              "the line holds the control character " + hexByte(control) +
                                                  ": machine.cfg is not a text file (names and keys would be cut)"));
        else
            result.issues.push_back(fileIssue(CfgIssue::Severity::Warning, "", number,
                                              "bytes that are not UTF-8: their characters are lost"));
    }
    if (more > 0)
        result.issues.push_back(
            fileIssue(CfgIssue::Severity::Error, "", 0, std::to_string(more) + " more lines are not text"));
}

void checkColourLines(const std::vector<std::string>& lines, const std::string& file, MachineCheckResult& result) {
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string_view line = CfgText::trim(lines[n]);
        if (line.empty()) continue;
        const int number = static_cast<int>(n) + 1;
        auto add = [&](CfgIssue::Severity s, std::string message) {
            result.issues.push_back(fileIssue(s, file, number, std::move(message)));
        };
        const std::size_t eq = line.find('=');
        const std::string name(line.substr(0, eq));
        // Without "=", or with nothing after it, the value is the name itself.
        std::string value(eq == std::string_view::npos || eq + 1 == line.size() ? name : line.substr(eq + 1));
        if (name.empty()) {
            add(CfgIssue::Severity::Warning, "\"" + std::string(line) + "\" names no colour: the line adds nothing");
            continue;
        }
        std::string opacity;
        if (const std::size_t slash = value.find('/'); slash != std::string::npos) {
            opacity = value.substr(slash + 1);
            value.resize(slash);
        }
        if (!opacity.empty()) {
            double o = 0;
            if (CfgText::parseDouble(opacity, o) != CfgText::NumberStatus::Ok)
                add(CfgIssue::Severity::Error, "colour \"" + name + "\": the opacity \"" + opacity + "\" is not a number");
            else if (!(o >= 0 && o <= 1))
                add(CfgIssue::Severity::Error, "colour \"" + name + "\": the opacity " + opacity +
                                                   " is outside 0 (clear) to 1 (opaque)");
        }
        if (value.empty())
            add(CfgIssue::Severity::Warning, "colour \"" + name + "\" has no value: the line adds nothing");
        else if (!isColourText(value))
            add(CfgIssue::Severity::Warning,
                value == name ? "colour \"" + name + "\" has no value RRGGBB: it is drawn grey (808080)"
                              : "colour \"" + name + "\": \"" + value +
                                    "\" is neither RRGGBB nor a preset metal: it is drawn grey (808080)");
    }
}

MachineFolderCheck checkMachineFolder(const MachineFolder& folder) {
    MachineFolderCheck out;
    MachineCheckResult& result = out.result;
    std::string bytes;
    if (!CfgText::readFile(folder.cfgFile, bytes)) {
        result.issues.push_back(fileIssue(CfgIssue::Severity::Error, "", 0, "the machine configuration cannot be read"));
        return out;
    }
    checkMachineText(bytes, result);
    if (!folder.colourFile.empty()) {
        std::string colours;
        if (!CfgText::readFile(folder.colourFile, colours)) {
            result.issues.push_back(
                fileIssue(CfgIssue::Severity::Error, folder.colourFile, 0, "the colour file cannot be read"));
        } else {
            const std::vector<std::string> all = CfgText::decodeLines(colours);
            checkColourLines(all, folder.colourFile, result);
            for (const std::string& l : all)
                if (!CfgText::trim(l).empty()) out.colourLines.emplace_back(CfgText::trim(l));
        }
    }
    MachineTree::MCHTree tree(nullptr);
    try {
        tree.LoadFromLines(CfgText::decodeLines(bytes));
        tree.ReplaceCopyFromCommand();
    } catch (const CfgError& e) {
        result.issues.push_back(fileIssue(CfgIssue::Severity::Error, "", e.line(), e.what()));
        return out;
    }
    MachineCheckOptions options;
    options.memoryModel = folder.memoryModel;
    options.hexAddresses = folder.hexAddresses;
    options.colourLines = folder.colourFile.empty() ? nullptr : &out.colourLines;
    options.modelFolder = folder.modelFolder;
    MachineCheckResult tree_result = checkMachineTree(tree, options);
    result.issues.insert(result.issues.end(), tree_result.issues.begin(), tree_result.issues.end());
    result.reads = std::move(tree_result.reads);
    result.models = std::move(tree_result.models);
    std::set<std::string> checked;
    for (const auto& [node, file] : result.models) {
        if (!checked.insert(file).second) continue;
        const MachineTree::MCHTreeNode* n = tree.GetNodeWithName(node);
        checkModel(node, file, n && n->IsStock(), result);
    }
    if (!folder.databaseFile.empty()) {
        ZemoTrv::TarvoDatabase database;
        ZemoTrv::TarvoDatabaseError error;
        if (!ZemoTrv::loadTarvoDatabaseFile(folder.databaseFile, database, error)) {
            std::string message = error.message;
            // The reader names its file and line itself ("FILE:LINE: ...").
            const std::string prefix = folder.databaseFile + ":";
            if (message.compare(0, prefix.size(), prefix) == 0) {
                message.erase(0, prefix.size());
                if (const std::size_t colon = message.find(": "); colon != std::string::npos &&
                                                                  message.find_first_not_of("0123456789") == colon)
                    message.erase(0, colon + 2);
                message = std::string(CfgText::trim(message));
            }
            result.issues.push_back(fileIssue(CfgIssue::Severity::Error, folder.databaseFile, error.line, message));
        }
    }
    return out;
}

}  // namespace ZemoGph
