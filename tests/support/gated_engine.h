#pragma once
// An engine table that passes every call to a real one, except that the calls
// a test names wait at a gate until the test opens it or the data set cancels
// them: a disk or a server that does not answer, made on purpose. Counts the
// calls that reached the real engine.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/errors.h"
#include "data/engine.h"

namespace ptest {

class Gate {
 public:
  // The names of the calls that wait ("LockRow", "UpdateRow", "FetchAt", ...).
  void Hold(std::set<std::string> calls) {
    std::lock_guard<std::mutex> guard(FLock);
    FHeld = std::move(calls);
    FOpen = false;
  }
  void Open() {
    std::lock_guard<std::mutex> guard(FLock);
    FOpen = true;
    FHeld.clear();
    FChanged.notify_all();
  }
  void Cancel() {
    std::lock_guard<std::mutex> guard(FLock);
    FCancelled = true;
    FChanged.notify_all();
  }
  void ClearCancel() {
    std::lock_guard<std::mutex> guard(FLock);
    FCancelled = false;
  }
  // Waits while `call` is held; throws as a cancelled engine call would.
  void Pass(const std::string& call) {
    std::unique_lock<std::mutex> guard(FLock);
    if (!FHeld.count(call)) return;
    ++FWaiting;
    FChanged.wait(guard, [this] { return FOpen || FCancelled; });
    --FWaiting;
    if (FCancelled) throw EDBEngineError("Cancelled", {call});
  }
  int Waiting() {
    std::lock_guard<std::mutex> guard(FLock);
    return FWaiting;
  }
  std::atomic<int> reached{0};  // calls that reached the real engine
  std::atomic<int> cancels{0};

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::set<std::string> FHeld;
  bool FOpen = false;
  bool FCancelled = false;
  int FWaiting = 0;
};

class GatedEngine final : public TEngineTable {
 public:
  GatedEngine(std::unique_ptr<TEngineTable> inner, std::shared_ptr<Gate> gate)
      : FInner(std::move(inner)), FGate(std::move(gate)) {}

 private:
  template <class Fn>
  auto Through(const char* call, Fn fn) {
    FGate->Pass(call);
    ++FGate->reached;
    return fn();
  }

 public:
  const std::vector<TEngineField>& Fields() const override { return FInner->Fields(); }
  const TEngineFeatures& Features() const override { return FInner->Features(); }
  std::string Description() const override { return FInner->Description(); }
  int64_t RowCount() override {
    return Through("RowCount", [&] { return FInner->RowCount(); });
  }
  int64_t PositionOf(const TRowKey& k) override {
    return Through("PositionOf", [&] { return FInner->PositionOf(k); });
  }
  std::vector<TEngineRow> FetchFirst(int n) override {
    return Through("FetchFirst", [&] { return FInner->FetchFirst(n); });
  }
  std::vector<TEngineRow> FetchLast(int n) override {
    return Through("FetchLast", [&] { return FInner->FetchLast(n); });
  }
  std::vector<TEngineRow> FetchAfter(const TRowKey& k, int n) override {
    return Through("FetchAfter", [&] { return FInner->FetchAfter(k, n); });
  }
  std::vector<TEngineRow> FetchBefore(const TRowKey& k, int n) override {
    return Through("FetchBefore", [&] { return FInner->FetchBefore(k, n); });
  }
  std::vector<TEngineRow> FetchAt(int64_t p, int n) override {
    return Through("FetchAt", [&] { return FInner->FetchAt(p, n); });
  }
  std::optional<TEngineRow> FetchRow(const TRowKey& k) override {
    return Through("FetchRow", [&] { return FInner->FetchRow(k); });
  }
  TFieldValue NormalizeValue(int f, const std::string& t) const override { return FInner->NormalizeValue(f, t); }
  TEngineRow LockRow(const TRowKey& k) override {
    return Through("LockRow", [&] { return FInner->LockRow(k); });
  }
  void UnlockRow(const TRowKey& k) noexcept override { FInner->UnlockRow(k); }
  void UpdateRow(const TRowKey& k, const std::vector<TFieldChange>& c) override {
    Through("UpdateRow", [&] {
      FInner->UpdateRow(k, c);
      return 0;
    });
  }
  TRowKey InsertRow(const std::vector<TFieldChange>& v) override {
    return Through("InsertRow", [&] { return FInner->InsertRow(v); });
  }
  void DeleteRow(const TRowKey& k) override {
    Through("DeleteRow", [&] {
      FInner->DeleteRow(k);
      return 0;
    });
  }
  void Refresh() override { FInner->Refresh(); }
  TPollResult Poll(const TPollRequest& held) override {
    return Through("Poll", [&] { return FInner->Poll(held); });
  }
  void Cancel() noexcept override {
    ++FGate->cancels;
    FGate->Cancel();
  }
  void ClearCancel() noexcept override { FGate->ClearCancel(); }

 private:
  std::unique_ptr<TEngineTable> FInner;
  std::shared_ptr<Gate> FGate;
};

}  // namespace ptest
