#pragma once
// A read-only table engine of generated rows whose row count it only
// estimates, as a database server does: for tests of what a data set and a
// grid do with such an engine (hold a window of rows, never count or walk the
// table, paint without asking the engine). Row n (0-based) is named "Row n"
// and holds QTY n. Counts every call, so that a test can tell when it was
// asked.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "data/db.h"
#include "data/engine.h"

namespace ptest {

class EstimatedEngine : public TEngineTable {
 public:
  explicit EstimatedEngine(int64_t rows) : FRows(rows) {
    FFields = {TEngineField{"NAME", TFieldKind::fkString, 0, 16, true},
               TEngineField{"QTY", TFieldKind::fkNumber, 0, 8, true}};
    FFeatures.exactCount = false;
    FFeatures.canModify = false;
    FFeatures.readOnlyReason = "generated rows";
  }
  int calls = 0;  // every call a data set made

  const std::vector<TEngineField>& Fields() const override { return FFields; }
  const TEngineFeatures& Features() const override { return FFeatures; }
  std::string Description() const override { return "generated rows"; }
  int64_t RowCount() override { return ++calls, FRows; }
  int64_t PositionOf(const TRowKey& key) override { return ++calls, At(key); }
  std::vector<TEngineRow> FetchFirst(int count) override { return ++calls, Rows(0, count); }
  std::vector<TEngineRow> FetchLast(int count) override {
    ++calls;
    return Rows(std::max<int64_t>(0, FRows - count), count);
  }
  std::vector<TEngineRow> FetchAfter(const TRowKey& key, int count) override {
    return ++calls, Rows(At(key) + 1, count);
  }
  std::vector<TEngineRow> FetchBefore(const TRowKey& key, int count) override {
    ++calls;
    const int64_t end = At(key);
    const int64_t start = std::max<int64_t>(0, end - count);
    return Rows(start, static_cast<int>(end - start));
  }
  std::vector<TEngineRow> FetchAt(int64_t position, int count) override {
    ++calls;
    return Rows(std::clamp<int64_t>(position, 0, std::max<int64_t>(0, FRows - count)), count);
  }
  std::optional<TEngineRow> FetchRow(const TRowKey& key) override {
    ++calls;
    const int64_t at = At(key);
    if (at < 0 || at >= FRows) return std::nullopt;
    return Row(at);
  }
  TFieldValue NormalizeValue(int, const std::string& text) const override { return text; }
  TEngineRow LockRow(const TRowKey&) override { throw EDBEngineError("Table is read-only"); }
  void UnlockRow(const TRowKey&) noexcept override {}
  void UpdateRow(const TRowKey&, const std::vector<TFieldChange>&) override {
    throw EDBEngineError("Table is read-only");
  }
  TRowKey InsertRow(const std::vector<TFieldChange>&) override { throw EDBEngineError("Table is read-only"); }
  void DeleteRow(const TRowKey&) override { throw EDBEngineError("Table is read-only"); }
  void Refresh() override { ++calls; }
  TPollResult Poll(const TPollRequest&) override { return ++calls, TPollResult{}; }

 private:
  static int64_t At(const TRowKey& key) {
    int64_t n = 0;
    for (char c : key) n = (n << 8) | static_cast<unsigned char>(c);
    return n;
  }
  TEngineRow Row(int64_t n) const {
    TEngineRow r;
    for (int i = 7; i >= 0; --i) r.key.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    r.values = {"Row " + std::to_string(n), std::to_string(n)};
    return r;
  }
  std::vector<TEngineRow> Rows(int64_t first, int count) const {
    std::vector<TEngineRow> rows;
    for (int64_t n = std::max<int64_t>(first, 0); n < FRows && static_cast<int>(rows.size()) < count; ++n)
      rows.push_back(Row(n));
    return rows;
  }

  int64_t FRows;
  std::vector<TEngineField> FFields;
  TEngineFeatures FFeatures;
};

// A data set over an EstimatedEngine of a million rows, without the live
// view's timer; `engine` names the engine while the data set is open.
class EstimatedDataSet : public TDataSet {
 public:
  EstimatedDataSet(TComponent* owner, EstimatedEngine*& engine) : TDataSet(owner), FEngine(engine) {
    SetLiveInterval(0);
  }

 protected:
  std::unique_ptr<TEngineTable> OpenCursor() override {
    auto e = std::make_unique<EstimatedEngine>(1000000);
    FEngine = e.get();
    return e;
  }

 private:
  EstimatedEngine*& FEngine;
};

}  // namespace ptest
