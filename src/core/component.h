#pragma once
// Components: objects with an owner and a name. An owner keeps the list of
// what it owns in creation order and frees it when it is freed itself.

#include <functional>
#include <string>
#include <vector>

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

// The event signature of every notification: one argument, the sender.
using TNotifyEvent = std::function<void(TObject* sender)>;

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;

  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& name) { FName = name; }

  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int index) const { return FComponents.at(static_cast<size_t>(index)); }
  // The owned component of that name, or nullptr.
  TComponent* FindComponent(const std::string& name) const;

  // True once the component is being freed, itself or by its owner: an
  // owner marks everything it owns before it frees the first of them, so a
  // component hears of its neighbours' teardown with the flag set.
  bool Destroying() const { return FDestroying; }

  // Frees the owned components, newest first. Called by the destructor;
  // a derived class whose own resources its components still use calls it
  // first in its own destructor.
  void DestroyComponents();

 private:
  void InsertComponent(TComponent* c) { FComponents.push_back(c); }
  void RemoveComponent(TComponent* c);
  void MarkDestroying();

  TComponent* FOwner;
  std::string FName;
  std::vector<TComponent*> FComponents;
  bool FDestroying = false;
};

// Looks at dynamic type: true when `obj` is a T or derived from it.
template <typename T>
T* As(TObject* obj) {
  return dynamic_cast<T*>(obj);
}
