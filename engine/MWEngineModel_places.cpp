// MWEngineModel_places.cpp - the node builders of the part-program places and
// the operator controls, in the form the model loader needs while those
// modules are not part of the engine: an id place records its node and its
// id address; a click object and a show/hide button record nothing yet.
//
// Who calls it: CreateCommands, at load time.
// When the operator controls and the part-program places bring their own
// builders, this file goes (they replace it, member for member).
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

void MWEngine::AddClickObjectFromNode(const std::string& /*line*/, MachineTree::MCHTreeNode* /*node*/) {}

void MWEngine::AddShowHideButtonFromNode(const std::string& /*line*/, MachineTree::MCHTreeNode* /*node*/) {}

}  // namespace ZemoGph
