#pragma once
// The dBASE file engine: reads and writes .dbf tables (with .dbt/.fpt memo
// files) in place. Knows nothing of data sets or Qt. Every error is an
// EDBEngineError (core/errors.h) whose first line names the fault and whose detail
// lines name the file and what was found.
//
// Records are addressed by their physical index, 0-based, in file order,
// deleted ones included. Field values cross this interface as UTF-8; the
// conversion from and to the table's code page happens here.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace dbf {

struct FieldInfo {
  std::string name;  // as stored, upper-case ASCII in practice
  char type = 'C';   // C N F L D M I + O @ (others are shown as raw bytes)
  int length = 0;    // bytes in the record
  int decimals = 0;
  int offset = 0;         // from the start of the record, after the deletion flag
  bool editable = false;  // C N F L D
};

class Table {
 public:
  // Opens `path` shared and read-write; when the system only allows reading
  // (a read-only file or file system), opens it read-only without a word.
  // The table, its memo and its .cpg are found by the case rule of
  // core/casepath.h (TEST.dbf opens TEST.DBF). Opening writes nothing.
  static std::unique_ptr<Table> Open(const std::string& path);
  virtual ~Table() = default;

  // The table's file as found on disk.
  virtual const std::string& Path() const = 0;
  virtual bool ReadOnly() const = 0;
  // Why a table that the system would let us write is open read-only, for
  // the window title; empty otherwise. A dBASE IV or later table whose
  // header flags a production index (byte 28) with its .mdx beside it is
  // opened read-only, "index file not maintained": this engine does not
  // update the index, and every edit would leave it stale for the programs
  // that rely on it.
  virtual const std::string& ReadOnlyReason() const = 0;
  virtual uint8_t Version() const = 0;
  // iconv name of the table's code page ("CP950", "UTF-8", ...), used for
  // every read and write: the .cpg file's, else the language driver's, else
  // (a table with no mark) UTF-8 when every stored character value is valid
  // UTF-8, else "CP1252". A table with no mark is settled by the first
  // LiveRecords (in the same pass) or the first text read or written; if it
  // held no text at all, its first write also creates a .cpg saying "UTF-8".
  virtual const std::string& CodePage() const = 0;

  virtual const std::vector<FieldInfo>& Fields() const = 0;
  // Index of the field of that name, ignoring ASCII case, or -1.
  virtual int FieldIndex(std::string_view name) const = 0;
  virtual int RecordLength() const = 0;

  // Whole records that the file holds (never more than the header says).
  virtual uint32_t RecordCount() const = 0;
  // Physical indexes of the records not marked deleted, in file order.
  // Reads only the deletion flags.
  virtual std::vector<uint32_t> LiveRecords() const = 0;

  // The raw bytes of a record (RecordLength() bytes, deletion flag first).
  virtual std::string ReadRecord(uint32_t rec) const = 0;
  // Calls `fn(rec, record)` for the records from `first` up to `end` (at
  // most RecordCount()), deleted ones included, with each record's raw bytes
  // (deletion flag first), read in large blocks past the record buffer;
  // `record` lasts only during the call. Stops when `fn` returns false. For
  // scans over a whole table (sorting, filtering, finding).
  virtual void ScanRecords(uint32_t first, uint32_t end,
                           const std::function<bool(uint32_t, std::string_view)>& fn) const = 0;

  // A record of blanks, as a new record starts.
  virtual std::string BlankRecord() const = 0;

  // A field of a raw record as the user sees it, UTF-8. Blank or null
  // values read as the empty string; numbers without padding; dates as
  // YYYYMMDD; logicals as T/F; memo fields as their text.
  virtual std::string FieldText(const std::string& record, int field) const = 0;
  // True when the field holds no value (all blanks, or a null marker).
  virtual bool FieldIsNull(const std::string& record, int field) const = 0;
  // The same two from a record's bytes as ScanRecords gives them (deletion
  // flag first, RecordLength() bytes), without copying the record.
  virtual std::string FieldText(std::string_view record, int field) const = 0;
  virtual bool FieldIsNull(std::string_view record, int field) const = 0;
  // Stores UTF-8 text into a field of a raw record: converted to the code
  // page, validated by type (bad numbers, dates and logicals throw and change
  // nothing), and, for character fields, cut to the field's width without
  // splitting a character. Throws for fields that are not editable.
  virtual void SetFieldText(std::string& record, int field, std::string_view text) const = 0;

  // Record locks between programs (and between tables in one program):
  // open-file-description locks on the record's bytes. Lock throws when
  // another holder has it.
  virtual void LockRecord(uint32_t rec) = 0;
  virtual void UnlockRecord(uint32_t rec) = 0;

  // Writes a whole record in place with one positioned write, then flushes
  // it to disk before returning.
  virtual void WriteRecord(uint32_t rec, const std::string& record) = 0;
  // Appends a record: the record, then the end-of-file marker, then the
  // header's count and date, under a lock on the header. Returns its index.
  virtual uint32_t AppendRecord(const std::string& record) = 0;
  // Marks the record deleted ('*').
  virtual void DeleteRecord(uint32_t rec) = 0;

  // Re-reads the header and drops buffered records, so that appends and
  // edits by other programs show.
  virtual void Refresh() = 0;
};

}  // namespace dbf
