// LinkedObject.cpp - re-parenting of a linked assembly and the start and stop
// of its solids' link displacement.
//
// Who calls it: the simulation cycle when a link value changes.
#include "LinkedObject.h"

#include "CommonFunctions.h"
#include "SessionPrimData.h"

namespace ZemoGph {

using namespace ZemoKit;

LinkedObject::LinkedObject() { memAddress.Clear(); }

void LinkedObject::SetLink(bool link) {
    Point3 c{0, 0, 0};
    CommonFunctions::AddAssemblyDummyCenterToPosition(NewParentAssembly, c);
    LiViAssemblySetParent(Assembly, link ? NewParentAssembly : OriginalParentAssembly);
    for (LtSessionPrim s = LiViAssemblyGetFirstSolid(Assembly); s; s = LiViSolidGetNextInAssembly(s)) {
        SessionPrimData* r = SessionPrimData::GetSessionPrimData(s);
        if (!r) continue;
        if (link)
            r->SetLinkObjectStartPosition(c);
        else
            r->SetLinkObjectStopPosition(c);
    }
}

}  // namespace ZemoGph
