/*
 * Checks TComponent's owner bookkeeping: owned components are listed in creation order, found by
 * name among direct children only, dropped from the list when deleted, and freed with their owner.
 * Also checks that CallNotify sends an exception thrown by a handler to the application exception
 * handler.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component.h"
#include "core/errors.h"
#include "core/events.h"

namespace {
struct Probe : TComponent {
  Probe(TComponent* owner, std::string name, std::vector<std::string>* log) : TComponent(owner), log(log) {
    SetName(std::move(name));
  }
  // Logs before the base destructor frees the owned components, so an owner's name comes before
  // its children's.
  ~Probe() override { log->push_back(Name()); }
  std::vector<std::string>* log;
};
}  // namespace

TEST(Component, OwnerListsInCreationOrderAndFreesWhatItOwns) {
  std::vector<std::string> freed;
  auto* form = new Probe(nullptr, "form", &freed);
  auto* a = new Probe(form, "a", &freed);
  new Probe(form, "b", &freed);
  auto* c = new Probe(form, "c", &freed);
  new Probe(a, "a1", &freed);

  ASSERT_EQ(form->ComponentCount(), 3);
  EXPECT_EQ(form->Components(0), a);
  EXPECT_EQ(form->Components(2), c);
  EXPECT_EQ(form->FindComponent("c"), c);
  EXPECT_EQ(form->FindComponent("a1"), nullptr);

  delete c;  // freeing one removes it from its owner's list
  ASSERT_EQ(form->ComponentCount(), 2);
  EXPECT_EQ(form->Components(1)->Name(), "b");

  delete form;
  // c went first; then form logs itself and frees b before a (last made, first freed), and a in
  // turn frees a1.
  EXPECT_EQ(freed, (std::vector<std::string>{"c", "form", "b", "a", "a1"}));
}

TEST(Events, AnExceptionLeavingAHandlerGoesToTheApplicationReport) {
  std::vector<std::string> reported;
  SetApplicationExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      reported.push_back(ex.what());
    }
  });
  TObject sender;
  TObject* seen = nullptr;
  CallNotify([&](TObject* s) { seen = s; }, &sender);
  CallNotify([](TObject*) { throw EDatabaseError("Table1: Cannot modify a read-only dataset"); }, &sender);
  CallNotify(TNotifyEvent(), &sender);  // no handler: nothing happens
  EXPECT_EQ(seen, &sender);
  EXPECT_EQ(reported, std::vector<std::string>{"Table1: Cannot modify a read-only dataset"});
  // Reset so later code does not report into this test's captured vector.
  SetApplicationExceptionHandler(nullptr);
}
