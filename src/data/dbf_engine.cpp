// The dBASE engine behind the engine interface: a dbf::Table, its records in
// file order, named by their physical index. The engine keeps the indexes of
// the records not marked deleted (read from the deletion flags at the open,
// as a scan of one byte a record), so that positions and the count are exact.
// Every dbf::Error becomes EDBEngineError here, once.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/errors.h"
#include "data/engine.h"
#include "dbf/dbf.h"

namespace {

// Runs `fn` and rethrows the engine's error as the program's.
template <class Fn>
decltype(auto) Mapped(Fn&& fn) {
  try {
    return fn();
  } catch (const dbf::Error& e) {
    throw EDBEngineError(e.Text(), e.Details());
  }
}

TRowKey KeyOf(uint32_t rec) {
  TRowKey key(4, '\0');
  for (int i = 0; i < 4; ++i) key[size_t(i)] = static_cast<char>((rec >> (24 - 8 * i)) & 0xFF);
  return key;
}

TFieldKind KindOf(const dbf::FieldInfo& f) {
  switch (f.type) {
    case 'C': return TFieldKind::fkString;
    case 'N':
    case 'F':
    case 'I':
    case '+':
    case 'O': return TFieldKind::fkNumber;
    case 'D': return TFieldKind::fkDate;
    case 'L': return TFieldKind::fkLogical;
    default: return TFieldKind::fkText;
  }
}

class DbfEngineTable final : public TEngineTable {
 public:
  explicit DbfEngineTable(std::unique_ptr<dbf::Table> table) : FTable(std::move(table)) {
    for (const dbf::FieldInfo& f : FTable->Fields()) {
      TEngineField field;
      field.name = f.name;
      field.kind = KindOf(f);
      field.size = f.length;
      field.displayWidth = f.length;
      field.readOnly = !f.editable || field.kind == TFieldKind::fkText;
      FFields.push_back(std::move(field));
    }
    FFeatures.exactCount = true;
    FFeatures.canModify = !FTable->ReadOnly();
    FFeatures.notifies = false;
    Mapped([&] { FLive = FTable->LiveRecords(); });
    FCount = FTable->RecordCount();
    struct stat st;
    if (::stat(FTable->Path().c_str(), &st) == 0) {
      FDevice = st.st_dev;
      FInode = st.st_ino;
    }
  }

  const std::vector<TEngineField>& Fields() const override { return FFields; }
  const TEngineFeatures& Features() const override { return FFeatures; }
  std::string Description() const override { return FTable->Path(); }

  int64_t RowCount() override { return int64_t(FLive.size()); }
  int64_t PositionOf(const TRowKey& key) override {
    const uint32_t rec = RecOf(key);
    return std::lower_bound(FLive.begin(), FLive.end(), rec) - FLive.begin();
  }

  std::vector<TEngineRow> FetchFirst(int count) override { return Rows(0, count); }
  std::vector<TEngineRow> FetchLast(int count) override {
    const size_t n = std::min(FLive.size(), size_t(std::max(count, 0)));
    return Rows(FLive.size() - n, count);
  }
  std::vector<TEngineRow> FetchAfter(const TRowKey& key, int count) override {
    const uint32_t rec = RecOf(key);
    return Rows(size_t(std::upper_bound(FLive.begin(), FLive.end(), rec) - FLive.begin()), count);
  }
  std::vector<TEngineRow> FetchBefore(const TRowKey& key, int count) override {
    const uint32_t rec = RecOf(key);
    const size_t end = size_t(std::lower_bound(FLive.begin(), FLive.end(), rec) - FLive.begin());
    const size_t n = std::min(end, size_t(std::max(count, 0)));
    std::vector<TEngineRow> rows = Rows(end - n, int(n));
    return rows;
  }
  std::vector<TEngineRow> FetchAt(int64_t position, int count) override {
    if (position < 0) position = 0;
    if (size_t(position) >= FLive.size()) return FetchLast(count);
    return Rows(size_t(position), count);
  }
  std::optional<TEngineRow> FetchRow(const TRowKey& key) override {
    const uint32_t rec = RecOf(key);
    if (!std::binary_search(FLive.begin(), FLive.end(), rec)) return std::nullopt;
    // As the file holds it now, not as a buffered block had it.
    Mapped([&] { FTable->Refresh(); });
    std::string record = Read(rec);
    if (IsDeleted(record)) {
      Forget(rec);
      return std::nullopt;
    }
    return RowOf(rec, record);
  }

  TFieldValue NormalizeValue(int field, const std::string& text) const override {
    return Mapped([&]() -> TFieldValue {
      std::string record = FTable->BlankRecord();
      FTable->SetFieldText(record, field, text);
      if (FTable->FieldIsNull(record, field)) return std::nullopt;
      return FTable->FieldText(record, field);
    });
  }

  TEngineRow LockRow(const TRowKey& key) override {
    const uint32_t rec = RecOf(key);
    Mapped([&] { FTable->LockRecord(rec); });
    try {
      // What the file holds now, not what was read before the lock: another
      // program may have posted this record meanwhile.
      Mapped([&] { FTable->Refresh(); });
      std::string record = Read(rec);
      if (IsDeleted(record)) {
        Forget(rec);
        throw EDBEngineError("Record was deleted by another user",
                             {"File: " + FTable->Path(), "Record: " + std::to_string(uint64_t(rec) + 1)});
      }
      TEngineRow row = RowOf(rec, record);
      FLockedRecords.emplace_back(rec, std::move(record));
      return row;
    } catch (...) {
      UnlockRow(key);
      throw;
    }
  }

  void UnlockRow(const TRowKey& key) noexcept override {
    if (key.size() != 4) return;
    const uint32_t rec = RawRec(key);
    auto it = std::find_if(FLockedRecords.begin(), FLockedRecords.end(), [&](const auto& l) { return l.first == rec; });
    if (it != FLockedRecords.end()) FLockedRecords.erase(it);
    try {
      FTable->UnlockRecord(rec);
    } catch (...) {
      // The lock goes with the file description at the latest.
    }
  }

  void UpdateRow(const TRowKey& key, const std::vector<TFieldChange>& changes) override {
    const uint32_t rec = RecOf(key);
    auto it = std::find_if(FLockedRecords.begin(), FLockedRecords.end(), [&](const auto& l) { return l.first == rec; });
    if (it == FLockedRecords.end())
      throw EDBEngineError("Record is not locked for editing",
                           {"File: " + FTable->Path(), "Record: " + std::to_string(uint64_t(rec) + 1)});
    std::string record = it->second;
    Apply(record, changes);
    Mapped([&] { FTable->WriteRecord(rec, record); });
    UnlockRow(key);
  }

  TRowKey InsertRow(const std::vector<TFieldChange>& values) override {
    std::string record = FTable->BlankRecord();
    Apply(record, values);
    const uint32_t rec = Mapped([&] { return FTable->AppendRecord(record); });
    // Records other programs appended before it show with the next poll.
    if (FLive.empty() || FLive.back() < rec) FLive.push_back(rec);
    FCount = std::max<uint32_t>(FCount, rec + 1);
    return KeyOf(rec);
  }

  void DeleteRow(const TRowKey& key) override {
    const uint32_t rec = RecOf(key);
    Mapped([&] { FTable->DeleteRecord(rec); });
    UnlockRow(key);
    Forget(rec);
  }

  void Refresh() override {
    Mapped([&] {
      FTable->Refresh();
      FLive = FTable->LiveRecords();
      FCount = FTable->RecordCount();
    });
  }

  bool Poll() override {
    // A table whose file was removed or replaced cannot be followed.
    struct stat st;
    if (::stat(FTable->Path().c_str(), &st) != 0) {
      const int e = errno;
      throw EDBEngineError("Cannot read the table",
                           {"File: " + FTable->Path(), std::string("System error: ") + std::strerror(e)});
    }
    // Another file in its place (a program that saves by renaming over it):
    // what is open is no longer the table.
    if (st.st_dev != FDevice || st.st_ino != FInode)
      throw EDBEngineError("Table was replaced by another program",
                           {"File: " + FTable->Path(), "Close and open the table again"});
    Mapped([&] { FTable->Refresh(); });
    const uint32_t count = FTable->RecordCount();
    if (count < FCount) {
      // Records were taken away (the table was packed): count again.
      Refresh();
    } else if (count > FCount) {
      // Appended by another program: only the new records are read.
      std::vector<uint32_t> added;
      for (uint32_t rec = FCount; rec < count; ++rec)
        if (!IsDeleted(Read(rec))) added.push_back(rec);
      FLive.insert(FLive.end(), added.begin(), added.end());
      FCount = count;
    }
    // The records on show are compared by the data set: edits in place
    // change no header.
    return true;
  }

 private:
  static uint32_t RawRec(const TRowKey& key) {
    uint32_t rec = 0;
    for (char c : key) rec = (rec << 8) | static_cast<unsigned char>(c);
    return rec;
  }
  uint32_t RecOf(const TRowKey& key) const {
    if (key.size() != 4) throw EDBEngineError("Record does not exist", {"File: " + FTable->Path()});
    return RawRec(key);
  }
  static bool IsDeleted(const std::string& record) { return !record.empty() && record[0] == '*'; }
  std::string Read(uint32_t rec) const {
    return Mapped([&] { return FTable->ReadRecord(rec); });
  }
  TEngineRow RowOf(uint32_t rec, const std::string& record) const {
    TEngineRow row;
    row.key = KeyOf(rec);
    row.values.reserve(FFields.size());
    for (int i = 0; i < int(FFields.size()); ++i) {
      try {
        if (FTable->FieldIsNull(record, i))
          row.values.emplace_back(std::nullopt);
        else
          row.values.emplace_back(FTable->FieldText(record, i));
      } catch (const dbf::Error&) {
        // A value that cannot be read (a memo past the end of its file)
        // shows blank; the rest of the record still shows.
        row.values.emplace_back(std::nullopt);
      }
    }
    return row;
  }
  void Apply(std::string& record, const std::vector<TFieldChange>& changes) const {
    Mapped([&] {
      for (const TFieldChange& c : changes) FTable->SetFieldText(record, c.field, c.value.value_or(std::string()));
    });
  }
  // Drops a record another program (or we) marked deleted.
  void Forget(uint32_t rec) {
    auto it = std::lower_bound(FLive.begin(), FLive.end(), rec);
    if (it != FLive.end() && *it == rec) FLive.erase(it);
  }
  // Up to `count` live records from the index `first` of FLive on; those
  // another program has marked deleted meanwhile are dropped on the way.
  std::vector<TEngineRow> Rows(size_t first, int count) {
    std::vector<TEngineRow> rows;
    if (count <= 0) return rows;
    rows.reserve(size_t(count));
    size_t i = first;
    while (i < FLive.size() && rows.size() < size_t(count)) {
      const uint32_t rec = FLive[i];
      std::string record = Read(rec);
      if (IsDeleted(record)) {
        FLive.erase(FLive.begin() + std::ptrdiff_t(i));
        continue;
      }
      rows.push_back(RowOf(rec, record));
      ++i;
    }
    return rows;
  }

  std::unique_ptr<dbf::Table> FTable;
  std::vector<TEngineField> FFields;
  TEngineFeatures FFeatures;
  std::vector<uint32_t> FLive;  // physical index of every record not marked deleted
  uint32_t FCount = 0;          // records the header counted at the last look
  dev_t FDevice = 0;            // the file that was opened, to notice another in its place
  ino_t FInode = 0;
  // Records this table holds locked, with their bytes as read under the lock.
  std::vector<std::pair<uint32_t, std::string>> FLockedRecords;
};

class DbfDriver final : public TEngineDriver {
 public:
  explicit DbfDriver(std::string folder) : FFolder(std::move(folder)) {}
  std::unique_ptr<TEngineTable> OpenTable(const std::string& name) override {
    std::string path;
    if (FFolder.empty())
      path = name;
    else if (FFolder.back() == '/')
      path = FFolder + name;
    else
      path = FFolder + "/" + name;
    std::unique_ptr<dbf::Table> table = Mapped([&] { return dbf::Table::Open(path); });
    return std::make_unique<DbfEngineTable>(std::move(table));
  }

 private:
  std::string FFolder;
};

}  // namespace

std::unique_ptr<TEngineDriver> OpenDbfDriver(const std::string& folder) { return std::make_unique<DbfDriver>(folder); }
