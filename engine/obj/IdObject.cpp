// IdObject.cpp - the id place's lists and their disposal.
//
// Who calls it: the part-program places and the engine's release path.
#include "IdObject.h"

namespace ZemoGph {

IdObject::IdObject() { memAddress.Clear(); }

IdObject::~IdObject() { Dispose(); }

void IdObject::Dispose() {
    for (auto& t : Tools)
        if (t) t->Dispose();
    for (auto& o : NoCutTools)
        if (o) o->Dispose();
    for (auto& o : ToolHolders)
        if (o) o->Dispose();
    Tools.clear();
    NoCutTools.clear();
    ToolHolders.clear();
}

}  // namespace ZemoGph
