/*
 * Turns the dBASE engine's errors into the program's by wrapping a dbf::Table in a table that
 * forwards each call to the wrapped one. Calls that read files or records, or change them, run
 * through Mapped, which rethrows dbf::Error as EDBEngineError with the same text and details.
 * Accessors of what is already held are forwarded directly. OpenEngineTable maps a failed open the
 * same way before wrapping the new table.
 */
#include "data/engine_table.h"

#include <utility>

#include "core/errors.h"

namespace {

// Runs `fn` and rethrows the engine's error as the program's.
template <class Fn>
decltype(auto) Mapped(Fn&& fn) {
  // decltype(auto) returns exactly what fn returns, references included.
  try {
    return fn();
  } catch (const dbf::Error& e) {
    // Only dbf::Error is converted; any other exception passes through unchanged.
    throw EDBEngineError(e.Text(), e.Details());
  }
}

class EngineTable final : public dbf::Table {
 public:
  explicit EngineTable(std::unique_ptr<dbf::Table> table) : FTable(std::move(table)) {}

  const std::string& Path() const override { return FTable->Path(); }
  bool ReadOnly() const override { return FTable->ReadOnly(); }
  uint8_t Version() const override { return FTable->Version(); }
  const std::string& CodePage() const override {
    // The explicit reference return type matters here. Without it, the lambda would return a copy,
    // and CodePage would then return a reference to a temporary.
    return Mapped([&]() -> const std::string& { return FTable->CodePage(); });
  }
  const std::vector<dbf::FieldInfo>& Fields() const override { return FTable->Fields(); }
  int FieldIndex(std::string_view name) const override { return FTable->FieldIndex(name); }
  int RecordLength() const override { return FTable->RecordLength(); }
  uint32_t RecordCount() const override { return FTable->RecordCount(); }
  std::vector<uint32_t> LiveRecords() const override {
    return Mapped([&] { return FTable->LiveRecords(); });
  }
  std::string ReadRecord(uint32_t rec) const override {
    return Mapped([&] { return FTable->ReadRecord(rec); });
  }
  std::string BlankRecord() const override { return FTable->BlankRecord(); }
  std::string FieldText(const std::string& record, int field) const override {
    return Mapped([&] { return FTable->FieldText(record, field); });
  }
  bool FieldIsNull(const std::string& record, int field) const override {
    return Mapped([&] { return FTable->FieldIsNull(record, field); });
  }
  void SetFieldText(std::string& record, int field, std::string_view text) const override {
    Mapped([&] { FTable->SetFieldText(record, field, text); });
  }
  void LockRecord(uint32_t rec) override {
    Mapped([&] { FTable->LockRecord(rec); });
  }
  void UnlockRecord(uint32_t rec) override {
    Mapped([&] { FTable->UnlockRecord(rec); });
  }
  void WriteRecord(uint32_t rec, const std::string& record) override {
    Mapped([&] { FTable->WriteRecord(rec, record); });
  }
  uint32_t AppendRecord(const std::string& record) override {
    return Mapped([&] { return FTable->AppendRecord(record); });
  }
  void DeleteRecord(uint32_t rec) override {
    Mapped([&] { FTable->DeleteRecord(rec); });
  }
  void Refresh() override {
    Mapped([&] { FTable->Refresh(); });
  }

 private:
  // Owned by the wrapper and destroyed along with it.
  std::unique_ptr<dbf::Table> FTable;
};

}  // namespace

std::unique_ptr<dbf::Table> WithEngineErrors(std::unique_ptr<dbf::Table> table) {
  return std::make_unique<EngineTable>(std::move(table));
}

std::unique_ptr<dbf::Table> OpenEngineTable(const std::string& path) {
  // Open runs inside Mapped so that its failure arrives as EDBEngineError, not dbf::Error.
  return WithEngineErrors(Mapped([&] { return dbf::Table::Open(path); }));
}
