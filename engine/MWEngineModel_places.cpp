// MWEngineModel_places.cpp - the node builder of the part-program places, in
// the form the model loader needs while that module is not part of the
// engine: an id place records its node and its id address.
//
// Who calls it: CreateCommands, at load time.
// When the part-program places bring their own builder, this file goes.
// Never: build an object of another kind for an id place.
#include "MWEngine.h"

namespace ZemoGph {

void MWEngine::AddIdObjectFromNode(const std::string& line, MachineTree::MCHTreeNode* node) {
    auto id = std::make_shared<IdObject>();
    id->Node = node;
    MemoryManager->SetAsReadAddress();
    MemoryManager->GetAddressAndType(line, id->memAddress);
    IdObjects.push_back(id);
}

}  // namespace ZemoGph
