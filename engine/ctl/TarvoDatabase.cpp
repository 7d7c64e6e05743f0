// TarvoDatabase.cpp - the reader of the part-program manager's database file.
//
// Who calls it: the in-memory manager (one read per database request), zgsim,
// the tests and the fuzz target.
//
// Grammar. One record a line; words are separated by blanks or tabs; "#"
// starts a comment to the end of the line; empty lines are ignored; keywords
// and option names are case-insensitive, names are kept as written. An option
// is NAME=VALUE (no blanks around "="); a vector is x/y/z; a number is a
// decimal ("." as the decimal point, optional sign and exponent) of magnitude
// at most 1e7; an integer is a 32-bit decimal. A name is 1 to 255 characters
// of A-Z, a-z, 0-9, "_", "." and "-".
//
//   TOOL id [holder=N] [d=DIAMETER] [l=LENGTH] [z=OFFSET] [model=NAME]
//        [holdermodel=NAME] [holderd=D] [holderl=L] [nocutd=D] [nocutl=L]
//        [tol=TOLERANCE]
//       a tool (id > 0): cutting part d x l hanging from its reference, which
//       lies z along the tool axis; a shank nocutd x nocutl above it; a holder
//       model or holder cylinder holderd x holderl
//   HEAD id [holder=N] [model=NAME] [box=x/y/z | cyl=d/h] [pos=x/y/z]
//        [rot=x/y/z] [modelofs=x/y/z] [modelrot=x/y/z]
//       a head (id > 0, ids shared with the tools)
//   HEADTOOL toolid [ofs=x/y/z] [toolofs=x/y/z] [rot=x/y/z]
//       a tool of the last HEAD, in order (at most 256 per head)
//   G0 X Y | G1 X Y | G2 X Y I J | G3 X Y I J
//       the next entity of the shape of the last TOOL or PIECE (at most
//       10,000 per shape; G2 clockwise, G3 counter-clockwise about (I, J))
//   VAR name value
//       a part-program variable
//   DEVICE name holder=N [pos=x/y/z] [rot=x/y/z] [var:NAME=value ...]
//       a device of the library node `name` for device holder N
//   AREA n
//       the workpiece area this file's states belong to (once; default 0)
//   PIECE step id holder=N size=dx/dy/dz [pos=x/y/z] [rot=x/y/z]
//   SWAP step id holder=N
//   SPLIT step oldid newid at=x/y/z
//       the workpiece operations of step (>= 0), in file order
//
// Limits: 16 MiB, lines of 4,096 bytes, 100,000 records. A repeated option,
// an unknown keyword or option, a missing value, a bad number or name, a
// duplicate tool or head id, or an entity without a TOOL or PIECE before it
// is an error naming its line.
#include "TarvoDatabase.h"

#include "CfgText.h"

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace ZemoTrv {

using ZemoGph::CfgText;

namespace {

struct LineError {
    std::string message;
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

double number(std::string_view text, std::string_view what) {
    double v = 0;
    if (text.empty() || CfgText::parseDouble(text, v) != CfgText::NumberStatus::Ok || !std::isfinite(v) ||
        std::fabs(v) > kMaxMagnitude)
        throw LineError{std::string(what) + ": \"" + std::string(text) + "\" is not a number of at most 1e7"};
    return v;
}

i32 integer(std::string_view text, std::string_view what) {
    i32 v = 0;
    if (text.empty() || text.find_first_of(" \t") != std::string_view::npos ||
        CfgText::parseInt32(text, v) != CfgText::NumberStatus::Ok)
        throw LineError{std::string(what) + ": \"" + std::string(text) + "\" is not a 32-bit integer"};
    return v;
}

void vector3(std::string_view text, std::string_view what, double out[3]) {
    std::size_t a = text.find('/');
    std::size_t b = a == std::string_view::npos ? a : text.find('/', a + 1);
    if (a == std::string_view::npos || b == std::string_view::npos || text.find('/', b + 1) != std::string_view::npos)
        throw LineError{std::string(what) + ": \"" + std::string(text) + "\" is not x/y/z"};
    out[0] = number(text.substr(0, a), what);
    out[1] = number(text.substr(a + 1, b - a - 1), what);
    out[2] = number(text.substr(b + 1), what);
}

std::string name(std::string_view text, std::string_view what) {
    if (text.empty() || text.size() > kMaxNameBytes)
        throw LineError{std::string(what) + ": a name is 1 to 255 characters"};
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (!ok) throw LineError{std::string(what) + ": \"" + std::string(text) + "\" has a character outside A-Z a-z 0-9 _ . -"};
    }
    return std::string(text);
}

// The NAME=VALUE options after the fixed words; each at most once.
class Options {
public:
    Options(const std::vector<std::string_view>& w, std::size_t first) {
        for (std::size_t i = first; i < w.size(); ++i) {
            const std::size_t eq = w[i].find('=');
            if (eq == std::string_view::npos || eq == 0 || eq + 1 == w[i].size())
                throw LineError{"\"" + std::string(w[i]) + "\" is not NAME=VALUE"};
            std::string key = lower(w[i].substr(0, eq));
            if (values_.count(key)) throw LineError{"option " + key + " given twice"};
            values_.emplace(std::move(key), w[i].substr(eq + 1));
        }
    }
    // The value of the option, removed from the rest; empty view when absent.
    bool take(const std::string& key, std::string_view& value) {
        auto it = values_.find(key);
        if (it == values_.end()) return false;
        value = it->second;
        values_.erase(it);
        return true;
    }
    double takeNumber(const std::string& key, double def) {
        std::string_view v;
        return take(key, v) ? number(v, key) : def;
    }
    void takeVector(const std::string& key, double out[3]) {
        std::string_view v;
        if (take(key, v)) vector3(v, key, out);
    }
    void finish() {
        if (!values_.empty()) throw LineError{"unknown option " + values_.begin()->first};
    }

private:
    std::map<std::string, std::string_view> values_;
};

void need(const std::vector<std::string_view>& w, std::size_t fixed, const char* form) {
    if (w.size() < fixed) throw LineError{std::string("expected ") + form};
}

struct Parser {
    TarvoDatabase db;
    std::shared_ptr<TarvoShape> shape;  // of the last TOOL or PIECE
    std::shared_ptr<TarvoHead> head;    // the last HEAD
    std::set<i32> ids;                  // tool and head ids

    void record(const std::vector<std::string_view>& w) {
        const std::string kw = lower(w[0]);
        if (kw == "tool") return tool(w);
        if (kw == "head") return headRecord(w);
        if (kw == "headtool") return headTool(w);
        if (kw == "g0" || kw == "g1" || kw == "g2" || kw == "g3") return entity(kw, w);
        if (kw == "var") return variable(w);
        if (kw == "device") return device(w);
        if (kw == "area") return area(w);
        if (kw == "piece") return piece(w);
        if (kw == "swap") return swap(w);
        if (kw == "split") return split(w);
        throw LineError{"unknown record \"" + std::string(w[0]) + "\""};
    }

    i32 newId(std::string_view text) {
        const i32 id = integer(text, "id");
        if (id <= 0) throw LineError{"id: a tool or head id is above 0"};
        if (!ids.insert(id).second) throw LineError{"id " + std::to_string(id) + " is already a tool or head"};
        return id;
    }

    static double size(Options& o, const std::string& key) {
        const double v = o.takeNumber(key, 0);
        if (v < 0) throw LineError{key + ": a size is 0 or more"};
        return v;
    }

    void tool(const std::vector<std::string_view>& w) {
        need(w, 2, "TOOL id [options]");
        auto t = std::make_shared<TarvoTool>();
        t->ID = newId(w[1]);
        Options o(w, 2);
        std::string_view v;
        if (o.take("holder", v)) t->HolderID = integer(v, "holder");
        t->Diameter = size(o, "d");
        t->Length = size(o, "l");
        t->ZOffset = o.takeNumber("z", 0);
        if (o.take("model", v)) t->Model = name(v, "model");
        if (o.take("holdermodel", v)) t->ToolHolderModel = name(v, "holdermodel");
        t->HolderDiameter = size(o, "holderd");
        t->HolderLength = size(o, "holderl");
        t->NoCutDiameter = size(o, "nocutd");
        t->NoCutLength = size(o, "nocutl");
        if (o.take("tol", v)) {
            const double tol = number(v, "tol");
            if (tol <= 0) throw LineError{"tol: a tolerance is above 0"};
            t->Tollerance = tarvoNumber(tol);
        }
        o.finish();
        shape = t->Shape = std::make_shared<TarvoShape>();
        head.reset();
        db.tools.push_back(std::move(t));
    }

    void headRecord(const std::vector<std::string_view>& w) {
        need(w, 2, "HEAD id [options]");
        auto h = std::make_shared<TarvoHead>();
        h->ID = newId(w[1]);
        Options o(w, 2);
        std::string_view v;
        if (o.take("holder", v)) h->HolderID = integer(v, "holder");
        if (o.take("model", v)) h->Model = name(v, "model");
        std::string_view box, cyl;
        const bool hasBox = o.take("box", box), hasCyl = o.take("cyl", cyl);
        if (hasBox && hasCyl) throw LineError{"a head is a box or a cylinder, not both"};
        if (hasBox) {
            vector3(box, "box", h->Size);
            h->Box = true;
        }
        if (hasCyl) {
            const std::size_t slash = cyl.find('/');
            if (slash == std::string_view::npos || cyl.find('/', slash + 1) != std::string_view::npos)
                throw LineError{"cyl: \"" + std::string(cyl) + "\" is not d/h"};
            h->Size[0] = number(cyl.substr(0, slash), "cyl");
            h->Size[1] = number(cyl.substr(slash + 1), "cyl");
            h->Cyl = true;
        }
        for (double s : h->Size)
            if (s < 0) throw LineError{"a head size is 0 or more"};
        o.takeVector("pos", h->Position);
        o.takeVector("rot", h->Rotation);
        o.takeVector("modelofs", h->ModelOffset);
        o.takeVector("modelrot", h->ModelRotation);
        o.finish();
        shape.reset();
        head = h;
        db.heads.push_back(std::move(h));
    }

    void headTool(const std::vector<std::string_view>& w) {
        need(w, 2, "HEADTOOL toolid [options]");
        if (!head) throw LineError{"HEADTOOL without a HEAD before it"};
        if (head->Tools.size() >= kMaxHeadTools) throw LineError{"more than 256 tools on one head"};
        TarvoHeadTool ht;
        ht.ToolID = integer(w[1], "toolid");
        if (ht.ToolID <= 0) throw LineError{"toolid: a tool id is above 0"};
        Options o(w, 2);
        o.takeVector("ofs", ht.Offset);
        o.takeVector("toolofs", ht.ToolOffset);
        o.takeVector("rot", ht.Rotation);
        o.finish();
        head->Tools.push_back(ht);
    }

    void entity(const std::string& kw, const std::vector<std::string_view>& w) {
        const bool arc = kw == "g2" || kw == "g3";
        const std::size_t n = arc ? 5 : 3;
        if (w.size() != n) throw LineError{arc ? "expected G2|G3 X Y I J" : "expected G0|G1 X Y"};
        if (!shape) throw LineError{"a path entity without a TOOL or PIECE before it"};
        if (shape->size() >= kMaxShapeEntities) throw LineError{"more than 10000 entities in one shape"};
        std::shared_ptr<TarvoPathEntity> e;
        if (kw == "g0") e = std::make_shared<TarvoPathG0>();
        else if (kw == "g1") e = std::make_shared<TarvoPathG1>();
        else if (kw == "g2") e = std::make_shared<TarvoPathG2>();
        else e = std::make_shared<TarvoPathG3>();
        e->X = number(w[1], "X");
        e->Y = number(w[2], "Y");
        if (arc) {
            auto* a = static_cast<TarvoPathArc*>(e.get());
            a->I = number(w[3], "I");
            a->J = number(w[4], "J");
        }
        shape->push_back(std::move(e));
    }

    void variable(const std::vector<std::string_view>& w) {
        if (w.size() != 3) throw LineError{"expected VAR name value"};
        db.variables.emplace_back(name(w[1], "name"), number(w[2], "value"));
    }

    void device(const std::vector<std::string_view>& w) {
        need(w, 2, "DEVICE name holder=N [options]");
        auto d = std::make_shared<TarvoDevice>();
        d->ID = name(w[1], "name");
        // var:NAME=value words keep their name as written; the rest are options.
        std::vector<std::string_view> rest{w[0], w[1]};
        for (std::size_t i = 2; i < w.size(); ++i) {
            if (!lower(w[i].substr(0, 4)).starts_with("var:")) {
                rest.push_back(w[i]);
                continue;
            }
            const std::string_view body = w[i].substr(4);
            const std::size_t eq = body.find('=');
            if (eq == std::string_view::npos) throw LineError{"\"" + std::string(w[i]) + "\" is not var:NAME=value"};
            if (d->Variables.size() >= kMaxDeviceVariables) throw LineError{"more than 256 device variables"};
            const std::string var = name(body.substr(0, eq), "variable");
            if (d->Variables.count(var)) throw LineError{"variable " + var + " given twice"};
            d->Variables[var] = tarvoNumber(number(body.substr(eq + 1), var));
        }
        Options o(rest, 2);
        std::string_view v;
        if (!o.take("holder", v)) throw LineError{"DEVICE needs holder=N"};
        d->HolderID = integer(v, "holder");
        double p[3] = {0, 0, 0}, r[3] = {0, 0, 0};
        o.takeVector("pos", p);
        o.takeVector("rot", r);
        o.finish();
        d->Px = tarvoNumber(p[0]), d->Py = tarvoNumber(p[1]), d->Pz = tarvoNumber(p[2]);
        d->Rx = tarvoNumber(r[0]), d->Ry = tarvoNumber(r[1]), d->Rz = tarvoNumber(r[2]);
        db.devices.push_back(std::move(d));
    }

    void area(const std::vector<std::string_view>& w) {
        if (w.size() != 2) throw LineError{"expected AREA n"};
        if (db.hasArea) throw LineError{"AREA given twice"};
        db.area = integer(w[1], "area");
        db.hasArea = true;
    }

    i32 step(std::string_view text) {
        const i32 s = integer(text, "step");
        if (s < 0) throw LineError{"step: a step is 0 or more"};
        return s;
    }

    void piece(const std::vector<std::string_view>& w) {
        need(w, 3, "PIECE step id holder=N size=dx/dy/dz [options]");
        auto p = std::make_shared<TarvoWorkPiece>();
        const i32 s = step(w[1]);
        p->ID = integer(w[2], "id");
        Options o(w, 3);
        std::string_view v;
        if (!o.take("holder", v)) throw LineError{"PIECE needs holder=N"};
        p->HolderID = integer(v, "holder");
        double sz[3] = {0, 0, 0}, pos[3] = {0, 0, 0}, rot[3] = {0, 0, 0};
        if (!o.take("size", v)) throw LineError{"PIECE needs size=dx/dy/dz"};
        vector3(v, "size", sz);
        o.takeVector("pos", pos);
        o.takeVector("rot", rot);
        o.finish();
        p->Dx = tarvoNumber(sz[0]), p->Dy = tarvoNumber(sz[1]), p->Dz = tarvoNumber(sz[2]);
        p->Px = tarvoNumber(pos[0]), p->Py = tarvoNumber(pos[1]), p->Pz = tarvoNumber(pos[2]);
        p->Rx = tarvoNumber(rot[0]), p->Ry = tarvoNumber(rot[1]), p->Rz = tarvoNumber(rot[2]);
        shape = p->Shape = std::make_shared<TarvoShape>();
        head.reset();
        db.operations.push_back({s, std::move(p)});
    }

    void swap(const std::vector<std::string_view>& w) {
        need(w, 3, "SWAP step id holder=N");
        auto p = std::make_shared<TarvoWorkPieceSwap>();
        const i32 s = step(w[1]);
        p->ID = integer(w[2], "id");
        Options o(w, 3);
        std::string_view v;
        if (!o.take("holder", v)) throw LineError{"SWAP needs holder=N"};
        p->HolderID = integer(v, "holder");
        o.finish();
        shape.reset();
        db.operations.push_back({s, std::move(p)});
    }

    void split(const std::vector<std::string_view>& w) {
        need(w, 4, "SPLIT step oldid newid at=x/y/z");
        auto p = std::make_shared<TarvoWorkPieceSplit>();
        const i32 s = step(w[1]);
        p->oldID = integer(w[2], "oldid");
        p->ID = integer(w[3], "newid");
        Options o(w, 4);
        std::string_view v;
        if (!o.take("at", v)) throw LineError{"SPLIT needs at=x/y/z"};
        double at[3];
        vector3(v, "at", at);
        p->TestPoint = {at[0], at[1], at[2]};
        o.finish();
        shape.reset();
        db.operations.push_back({s, std::move(p)});
    }
};

}  // namespace

std::string tarvoNumber(double v) { return CfgText::formatDouble(v); }

std::string tarvoVector(const double v[3]) { return tarvoNumber(v[0]) + "/" + tarvoNumber(v[1]) + "/" + tarvoNumber(v[2]); }

bool parseTarvoDatabase(std::string_view text, TarvoDatabase& out, TarvoDatabaseError& error) {
    out = {};
    error = {};
    if (text.size() > kMaxDatabaseBytes) {
        error.message = "the database is larger than 16 MiB";
        return false;
    }
    Parser p;
    std::size_t records = 0;
    int lineNo = 0;
    std::size_t pos = 0;
    try {
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(pos, end - pos);
            pos = end + 1;
            ++lineNo;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.size() > kMaxDatabaseLineBytes) throw LineError{"line longer than 4096 bytes"};
            if (line.find('\0') != std::string_view::npos) throw LineError{"a NUL byte in the line"};
            if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
            const auto w = words(line);
            if (w.empty()) continue;
            if (++records > kMaxDatabaseRecords) throw LineError{"more than 100000 records"};
            p.record(w);
        }
    } catch (const LineError& e) {
        error.line = lineNo;
        error.message = e.message;
        return false;
    } catch (const std::exception& e) {  // allocation failure
        error.line = lineNo;
        error.message = e.what();
        return false;
    }
    out = std::move(p.db);
    return true;
}

bool loadTarvoDatabaseFile(const std::string& path, TarvoDatabase& out, TarvoDatabaseError& error) {
    out = {};
    error = {};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error.message = path + ": cannot be read";
        return false;
    }
    std::string text;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxDatabaseBytes) {
            error.message = path + ": larger than 16 MiB";
            return false;
        }
    }
    if (in.bad()) {
        error.message = path + ": cannot be read";
        return false;
    }
    if (!parseTarvoDatabase(text, out, error)) {
        error.message = path + ":" + std::to_string(error.line) + ": " + error.message;
        return false;
    }
    return true;
}

}  // namespace ZemoTrv
