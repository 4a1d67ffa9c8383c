/*
 * Keeps each component in its owner's list from construction to destruction, and frees owned
 * components newest first after marking the whole subtree as being destroyed.
 */
#include "core/component.h"

#include <algorithm>

TComponent::TComponent(TComponent* owner) : FOwner(owner) {
  if (FOwner) FOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  MarkDestroying();
  DestroyComponents();
  if (FOwner) FOwner->RemoveComponent(this);
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  for (TComponent* c : FComponents)
    if (c->Name() == name) return c;
  return nullptr;
}

void TComponent::MarkDestroying() {
  FDestroying = true;
  for (TComponent* c : FComponents) c->MarkDestroying();
}

void TComponent::DestroyComponents() {
  for (TComponent* c : FComponents) c->MarkDestroying();
  while (!FComponents.empty()) {
    TComponent* c = FComponents.back();
    // The child's destructor calls RemoveComponent on this owner and shrinks FComponents, so the
    // loop ends once every child is gone.
    delete c;  // removes itself from FComponents
  }
}

void TComponent::RemoveComponent(TComponent* c) {
  auto it = std::find(FComponents.begin(), FComponents.end(), c);
  if (it != FComponents.end()) FComponents.erase(it);
}
