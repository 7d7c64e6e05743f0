// StlBuffer.h - the engine's cache of model solids by name (upper case, so
// names match whatever their case), and StlBufferSolid, the one primitive
// each entry owns.
//
// Who uses it: model loading (machine and library solids, at load time), the
// part-program places (copies of cached library solids). Kept from loading to
// the engine's release.
// Ownership: the buffer owns every primitive stored in it and destroys them
// in Clear (and on destruction). A primitive handed to Add that is not stored
// (its name is already listed) stays the caller's: Add answers false and the
// caller must free it.
// Never: store two entries for one name; read a file that does not exist.
#pragma once

#include "CommonFunctions.h"
#include "Kit.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ZemoGph {

// One cached model solid (owned).
class StlBufferSolid {
public:
    // Holds the primitive; with centre, its bounds centre is moved to the origin.
    StlBufferSolid(ZemoKit::LtPrim primitive, bool centre);
    // Reads the STL file (binary or text); Solid stays null when the file does
    // not exist or cannot be read.
    StlBufferSolid(std::string_view fileName, bool binary, bool centre);
    ~StlBufferSolid();
    StlBufferSolid(const StlBufferSolid&) = delete;
    StlBufferSolid& operator=(const StlBufferSolid&) = delete;

    ZemoKit::LtPrim Solid;
    // Destroys the primitive (once).
    void Dispose();
};

class StlBuffer {
public:
    StlBuffer() = default;
    ~StlBuffer();
    StlBuffer(const StlBuffer&) = delete;
    StlBuffer& operator=(const StlBuffer&) = delete;

    std::vector<std::string> FileNames;                    // upper case
    std::vector<std::unique_ptr<StlBufferSolid>> Solids;   // Solids[i] belongs to FileNames[i]

    // Stores the primitive under the name: true. False when the name is
    // already listed: nothing is stored and the caller still owns the primitive.
    bool Add(std::string_view name, ZemoKit::LtPrim primitive);
    // Reads and stores the STL file under its name: true. False when the
    // file does not exist or its name is already listed.
    bool Add(std::string_view stlFileName);
    // The primitive stored under the name, or null.
    ZemoKit::LtPrim Get(std::string_view name) const;
    // Destroys every stored primitive and empties both lists.
    void Clear();
    void Dispose() { Clear(); }

    static std::string upperName(std::string_view name);

private:
    bool listed(const std::string& upper) const;
};

}  // namespace ZemoGph
