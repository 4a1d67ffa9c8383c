// The dBASE file engine's table: header, record cache, locks and writes.
// See dbf.h for the contract. Beside it: fields.cpp (field list, each type's
// bytes to and from text), memo.cpp (.dbt/.fpt), codepages.cpp (where the
// code page comes from), dbf_text.cpp (conversion), files.cpp (file access).
//
// Layout of a table file:
//   header (32 bytes; dBASE 7: 68 bytes), field descriptors (32 bytes each;
//   dBASE 7: 48), 0x0D, possibly more (FoxPro's 263-byte backlink block),
//   then records of RecordLength() bytes from the header length (bytes 8-9)
//   on, then an optional 0x1A.
//
// Records are read through a small block cache so that a scan costs one
// read per block, not one per record. Writes go straight to the file with
// one positioned write each and are flushed with fdatasync before returning.

#include "dbf/dbf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/bytes.h"
#include "core/casepath.h"
#include "core/errors.h"
#include "dbf/codepages.h"
#include "dbf/dbf_text.h"
#include "dbf/fields.h"
#include "dbf/files.h"
#include "dbf/memo.h"

namespace dbf {
namespace {

constexpr uint32_t kBlockBytes = 64 * 1024;   // cache block for sequential reads
constexpr uint32_t kRandomBytes = 4 * 1024;   // cache block for random reads
constexpr uint32_t kFlagChunk = 1024 * 1024;  // read size when collecting deletion flags

// True when some byte of [p, p + n) has its high bit set; 8 bytes a step.
bool AnyHighBit(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return true;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) & 0x80) return true;
  return false;
}

bool KnownVersion(uint8_t v) {
  switch (v) {
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x30:
    case 0x31:
    case 0x32:
    case 0x43:
    case 0x63:
    case 0x83:
    case 0x8B:
    case 0x8C:
    case 0x8E:
    case 0xCB:
    case 0xE5:
    case 0xF5:
    case 0xFB: return true;
    default: return false;
  }
}

class DbfTable final : public Table {
 public:
  DbfTable(std::string path, int fd, bool readOnly) : FPath(std::move(path)), FFd(fd), FReadOnly(readOnly) {}
  ~DbfTable() override {
    if (FFd >= 0) ::close(FFd);
  }

  void Load();

  const std::string& Path() const override { return FPath; }
  bool ReadOnly() const override { return FReadOnly; }
  const std::string& ReadOnlyReason() const override { return FReadOnlyReason; }
  uint8_t Version() const override { return FVersion; }
  const std::string& CodePage() const override { return Text().Name(); }
  const std::vector<FieldInfo>& Fields() const override { return FFields; }
  int FieldIndex(std::string_view name) const override {
    for (size_t i = 0; i < FFields.size(); ++i) {
      const std::string& n = FFields[i].name;
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return int(i);
    }
    return -1;
  }
  int RecordLength() const override { return FRecordLength; }
  uint32_t RecordCount() const override { return FCount; }
  std::vector<uint32_t> LiveRecords() const override;
  std::string ReadRecord(uint32_t rec) const override;
  void ScanRecords(uint32_t first, uint32_t end,
                   const std::function<bool(uint32_t, std::string_view)>& fn) const override;
  std::string BlankRecord() const override { return std::string(size_t(FRecordLength), ' '); }
  std::string FieldText(const std::string& record, int field) const override {
    return FieldText(std::string_view(record), field);
  }
  bool FieldIsNull(const std::string& record, int field) const override {
    return FieldIsNull(std::string_view(record), field);
  }
  std::string FieldText(std::string_view record, int field) const override;
  bool FieldIsNull(std::string_view record, int field) const override;
  // Opens the table read-only, for `reason`, when it carries an index that
  // this engine would leave stale.
  void GuardIndex();
  void SetFieldText(std::string& record, int field, std::string_view text) const override;
  void LockRecord(uint32_t rec) override;
  void UnlockRecord(uint32_t rec) override;
  void WriteRecord(uint32_t rec, const std::string& record) override;
  uint32_t AppendRecord(const std::string& record) override;
  void DeleteRecord(uint32_t rec) override;
  void Refresh() override;

 private:
  [[noreturn]] void Fail(const std::string& text, std::vector<std::string> more = {}) const {
    dbf::Fail(FPath, text, std::move(more));
  }
  [[noreturn]] void Damaged(const std::string& what, std::vector<std::string> more = {}) const {
    Fail("Table is damaged: " + what, std::move(more));
  }
  [[noreturn]] void SysFail(const std::string& text) const { dbf::SysFail(FPath, text); }
  off_t RecordOffset(uint32_t rec) const { return off_t(FHeaderLength) + off_t(rec) * FRecordLength; }
  void CheckWritable() const {
    if (FReadOnly) Fail("Table is read-only");
  }
  void CheckRecord(uint32_t rec) const {
    if (rec >= FCount)
      Fail("Record does not exist",
           {"Record: " + std::to_string(uint64_t(rec) + 1), "Records in the table: " + std::to_string(FCount)});
  }
  void CheckField(int field) const {
    if (field < 0 || size_t(field) >= FFields.size())
      Fail("Field does not exist", {"Field number: " + std::to_string(field)});
  }
  void CheckRecordSize(std::string_view record) const {
    if (record.size() != size_t(FRecordLength))
      Fail("Record has the wrong length", {"Expected: " + std::to_string(FRecordLength) + " bytes",
                                           "Given: " + std::to_string(record.size()) + " bytes"});
  }
  // Header facts: reads the 32-byte header and checks it against the file.
  struct Header {
    uint8_t version;
    uint32_t count;
    uint16_t headerLength;
    uint16_t recordLength;
    uint8_t languageDriver;
    off_t fileSize;
  };
  Header ReadHeader() const;
  uint32_t WholeRecords(const Header& h) const {
    off_t room = h.fileSize - off_t(h.headerLength);
    uint64_t whole = room > 0 ? uint64_t(room) / h.recordLength : 0;
    return uint32_t(std::min<uint64_t>(whole, h.count));
  }
  void OpenMemo();
  void ChooseCodePage(uint8_t languageDriver, std::string_view driverName);
  // A table with no mark: every stored character value, deleted records'
  // too, decides its code page, UTF-8 when all are valid UTF-8 (plain ASCII
  // is), else Windows-1252. ScanText looks at the character fields of `n`
  // raw records; Settle adds the memo texts and makes the choice.
  struct TextScan {
    bool anyText = false;  // some value holds a byte that is not ASCII
    bool allUtf8 = true;
  };
  void ScanText(const char* records, uint32_t n, TextScan& scan) const;
  void Settle(TextScan scan) const;
  void SettleCodePage() const;
  const TextCodec& Text() const {
    if (!FCodePageSettled) SettleCodePage();
    return FText;
  }
  // Writes the .cpg of a table that had no mark and no text to tell its code
  // page, once, after its first write.
  void WriteCpgOnce();
  FieldContext Context() const { return FieldContext{FPath, FVersion, Text(), FMemo}; }
  // After a failed write: puts `old` back at `at`, cuts the file to `size`
  // (unless negative) and puts back the header's first 8 bytes (unless
  // null), keeping errno for the error that follows. Cutting first frees
  // the space that the rest may need on a full disk.
  void Restore(off_t at, const std::string& old, off_t size, const uint8_t* head) const {
    const int e = errno;
    if (size >= 0 && ::ftruncate(FFd, size) != 0) {
      // Nothing more can be done here; the error below names the cause.
    }
    if (!old.empty()) WriteAt(FFd, old.data(), old.size(), at);
    if (head) WriteAt(FFd, head + 1, 7, 1);
    ::fdatasync(FFd);
    FCacheCount = 0;
    errno = e;
  }
  void StoreInCache(uint32_t rec, const std::string& record) {
    if (rec >= FCacheFirst && rec < FCacheFirst + FCacheCount)
      std::memcpy(&FCache[size_t(rec - FCacheFirst) * FRecordLength], record.data(), record.size());
  }
  void LockHeader();
  void UnlockHeader();
  bool SetLock(short type, off_t start, off_t length) const;
  // Runs a write of record `rec`: under our own lock when we hold it, or
  // under a lock taken for the write alone; throws when another holds it.
  template <class Fn>
  void UnderRecordLock(uint32_t rec, Fn&& write);

  std::string FPath;
  int FFd = -1;
  bool FReadOnly = false;
  std::string FReadOnlyReason;
  uint8_t FVersion = 0;
  uint16_t FHeaderLength = 0;
  int FRecordLength = 0;
  uint32_t FCount = 0;
  std::vector<FieldInfo> FFields;
  // The code page, settled by Load or, for a table with no mark, by the first
  // LiveRecords or the first text read or written.
  mutable TextCodec FText;
  mutable bool FCodePageSettled = false;
  mutable bool FWriteCpg = false;

  MemoFile FMemo;

  std::vector<uint32_t> FLocked;  // records this table holds locked

  mutable std::vector<char> FCache;
  mutable uint32_t FCacheFirst = 0;
  mutable uint32_t FCacheCount = 0;
};

DbfTable::Header DbfTable::ReadHeader() const {
  struct stat st;
  if (::fstat(FFd, &st) != 0) SysFail("Cannot read the table");
  uint8_t h[32];
  ssize_t n = ReadAt(FFd, h, sizeof h, 0);
  if (n < 0) SysFail("Cannot read the table");
  if (n < 32) Damaged("the file is too short for a table header", {"Size: " + std::to_string(st.st_size) + " bytes"});
  Header r{h[0], bytes::LoadLe32(h + 4), bytes::LoadLe16(h + 8), bytes::LoadLe16(h + 10), h[29], st.st_size};
  if (!KnownVersion(r.version)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Version byte: 0x%02X", r.version);
    Fail("Not a dBASE table", {buf});
  }
  if (off_t(r.headerLength) > r.fileSize)
    Damaged("the header length is past the end of the file",
            {"Header length: " + std::to_string(r.headerLength) + " bytes",
             "File size: " + std::to_string(r.fileSize) + " bytes"});
  if (r.recordLength < 2)
    Damaged("record length does not match the fields", {"Record length: " + std::to_string(r.recordLength)});
  return r;
}

void DbfTable::Load() {
  Header h = ReadHeader();
  FVersion = h.version;
  FHeaderLength = h.headerLength;
  FRecordLength = h.recordLength;
  const size_t first = IsDbase7(FVersion) ? 68 : 32;
  if (FHeaderLength < first + 1)
    Damaged("the header is too short for its field list",
            {"Header length: " + std::to_string(FHeaderLength) + " bytes"});
  std::vector<uint8_t> head(FHeaderLength);
  ssize_t n = ReadAt(FFd, head.data(), head.size(), 0);
  if (n < 0) SysFail("Cannot read the table");
  if (size_t(n) < head.size()) Damaged("the header length is past the end of the file");
  FFields = ParseFields(head, FVersion, FRecordLength, FPath);
  FCount = WholeRecords(h);
  std::string driverName;
  if (IsDbase7(FVersion)) {
    const char* p = reinterpret_cast<const char*>(&head[32]);
    driverName.assign(p, strnlen(p, 32));
  }
  ChooseCodePage(h.languageDriver, driverName);
  OpenMemo();
}

void DbfTable::GuardIndex() {
  // dBASE IV and later keep the flag in byte 28 (dBASE III leaves it zero;
  // a dBASE IV table without memo has the same version byte, 0x03). FoxPro's
  // flag there names a .cdx, which is another matter.
  if (IsFoxPro(FVersion)) return;
  uint8_t flag = 0;
  if (ReadAt(FFd, &flag, 1, 28) != 1) SysFail("Cannot read the table");
  if ((flag & 0x01) == 0) return;
  // A flag without its file (an index deleted or never copied) has nothing
  // to keep true: the table opens as any other.
  if (SideFile(FPath, ".mdx").empty()) return;
  FReadOnlyReason = "index file not maintained";
  if (FReadOnly) return;
  // Read-only down to the file description, so that no path can write.
  const int fd = ::open(FPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) SysFail("Cannot open the table");
  ::close(FFd);
  FFd = fd;
  FReadOnly = true;
}

void DbfTable::ChooseCodePage(uint8_t languageDriver, std::string_view driverName) {
  // A .cpg file beside the table wins over the language driver byte.
  std::string name;
  const std::string cpg = SideFile(FPath, ".cpg");
  if (!cpg.empty()) {
    int fd = ::open(cpg.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      char buf[64];
      ssize_t n = ReadAt(fd, buf, sizeof buf, 0);
      ::close(fd);
      if (n > 0) name = CpgCodePage(std::string(buf, size_t(n)));
    }
  }
  if (name.empty()) {
    name = LanguageDriverCodePage(languageDriver);
    if (!name.empty() && !IconvKnows(name)) name.clear();
  }
  if (name.empty()) name = DriverNameCodePage(driverName);
  if (name.empty()) {
    // No mark: the stored values decide, once, when the records are first
    // read (LiveRecords at the open) or text is first needed.
    FCodePageSettled = false;
    return;
  }
  FText.Open(name);
  FCodePageSettled = true;
}

void DbfTable::ScanText(const char* records, uint32_t n, TextScan& scan) const {
  if (!scan.allUtf8 || !AnyHighBit(records, size_t(n) * FRecordLength)) return;
  for (uint32_t i = 0; i < n; ++i) {
    const char* rec = records + size_t(i) * FRecordLength + 1;
    for (const FieldInfo& f : FFields) {
      if (f.type != 'C') continue;
      std::string_view raw(rec + f.offset, size_t(f.length));
      if (!AnyHighBit(raw.data(), raw.size())) continue;
      scan.anyText = true;
      if (!IsValidUtf8(raw)) {
        scan.allUtf8 = false;
        return;
      }
    }
  }
}

void DbfTable::SettleCodePage() const {
  TextScan scan;
  const uint32_t perChunk = std::max<uint32_t>(1, kFlagChunk / uint32_t(FRecordLength));
  std::vector<char> buf(size_t(std::min(perChunk, std::max<uint32_t>(FCount, 1))) * FRecordLength);
  for (uint32_t first = 0; scan.allUtf8 && first < FCount; first += perChunk) {
    const uint32_t n = std::min(perChunk, FCount - first);
    ssize_t r = ReadAt(FFd, buf.data(), size_t(n) * FRecordLength, RecordOffset(first));
    if (r < 0) SysFail("Cannot read the table");
    ScanText(buf.data(), uint32_t(size_t(r) / size_t(FRecordLength)), scan);
  }
  Settle(scan);
}

void DbfTable::Settle(TextScan scan) const {
  const bool memos = std::any_of(FFields.begin(), FFields.end(), [](const FieldInfo& f) { return f.type == 'M'; });
  if (scan.allUtf8 && memos) {
    // Memo texts live in their own file: read the ones the records point to.
    for (uint32_t rec = 0; scan.allUtf8 && rec < FCount; ++rec) {
      try {
        const std::string record = ReadRecord(rec);
        for (const FieldInfo& f : FFields) {
          if (f.type != 'M') continue;
          const std::string text =
              FMemo.Text(MemoBlock(std::string_view(record.data() + 1 + f.offset, size_t(f.length)), f), f.name);
          if (!AnyHighBit(text.data(), text.size())) continue;
          scan.anyText = true;
          if (!IsValidUtf8(text)) {
            scan.allUtf8 = false;
            break;
          }
        }
      } catch (const EDBEngineError&) {
        // A damaged record or memo shows its error when it is read.
      }
    }
  }
  FText.Open(scan.allUtf8 ? "UTF-8" : "CP1252");
  // A table with no text to tell gets its choice written beside it with its
  // first write, so that it and other programs read it the same way again.
  FWriteCpg = scan.allUtf8 && !scan.anyText;
  FCodePageSettled = true;
}

void DbfTable::WriteCpgOnce() {
  if (!FWriteCpg) return;
  FWriteCpg = false;
  // Beside a TEST.DBF from a case-blind system the side file is TEST.CPG.
  const size_t dot = FPath.find_last_of('.');
  const bool upper =
      dot != std::string::npos && dot + 1 < FPath.size() && std::isupper(static_cast<unsigned char>(FPath[dot + 1]));
  const std::string cpg = TableBase(FPath) + (upper ? ".CPG" : ".cpg");
  int fd = ::open(cpg.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;  // there is one already, or the folder takes no new file
  static const char kUtf8[] = "UTF-8";
  bool ok = WriteAt(fd, kUtf8, sizeof kUtf8 - 1, 0);
  ::close(fd);
  if (!ok) ::unlink(cpg.c_str());
}

void DbfTable::OpenMemo() {
  bool needs = false;
  for (const auto& f : FFields)
    if (f.type == 'M' || ((f.type == 'G' || f.type == 'P' || f.type == 'B') && f.length == 10)) needs = true;
  if (!needs) return;
  FMemo.Open(FPath, IsFoxPro(FVersion), FVersion);
}

std::vector<uint32_t> DbfTable::LiveRecords() const {
  std::vector<uint32_t> live;
  live.reserve(FCount);
  const uint32_t perChunk = std::max<uint32_t>(1, kFlagChunk / uint32_t(FRecordLength));
  std::vector<char> buf(size_t(perChunk) * FRecordLength);
  TextScan scan;
  for (uint32_t first = 0; first < FCount; first += perChunk) {
    uint32_t n = std::min(perChunk, FCount - first);
    size_t bytes = size_t(n) * FRecordLength;
    ssize_t r = ReadAt(FFd, buf.data(), bytes, RecordOffset(first));
    if (r < 0) SysFail("Cannot read the table");
    if (size_t(r) < bytes) Damaged("the file is shorter than its records", {"Record: " + std::to_string(first + 1)});
    for (uint32_t i = 0; i < n; ++i)
      if (buf[size_t(i) * FRecordLength] != '*') live.push_back(first + i);
    if (!FCodePageSettled) ScanText(buf.data(), n, scan);
  }
  // A table with no code-page mark is settled here when it is opened, while
  // its records pass by anyway.
  if (!FCodePageSettled) Settle(scan);
  return live;
}

std::string DbfTable::ReadRecord(uint32_t rec) const {
  CheckRecord(rec);
  if (!(rec >= FCacheFirst && rec < FCacheFirst + FCacheCount)) {
    // A read right after the cached block is taken as a scan and gets a
    // large block; any other read gets a small one around the record.
    const bool sequential = FCacheCount > 0 && rec == FCacheFirst + FCacheCount;
    const uint32_t bytes = sequential ? kBlockBytes : kRandomBytes;
    uint32_t per = std::max<uint32_t>(1, bytes / uint32_t(FRecordLength));
    uint32_t first = sequential ? rec : rec - std::min(rec, per / 2);
    uint32_t n = std::min(per, FCount - first);
    FCache.resize(size_t(n) * FRecordLength);
    FCacheCount = 0;
    ssize_t r = ReadAt(FFd, FCache.data(), FCache.size(), RecordOffset(first));
    if (r < 0) SysFail("Cannot read the table");
    uint32_t whole = uint32_t(size_t(r) / size_t(FRecordLength));
    if (rec >= first + whole)
      Damaged("the file is shorter than its records", {"Record: " + std::to_string(uint64_t(rec) + 1)});
    FCacheFirst = first;
    FCacheCount = whole;
  }
  return std::string(&FCache[size_t(rec - FCacheFirst) * FRecordLength], size_t(FRecordLength));
}

void DbfTable::ScanRecords(uint32_t first, uint32_t end,
                           const std::function<bool(uint32_t, std::string_view)>& fn) const {
  end = std::min(end, FCount);
  if (first >= end) return;
  const uint32_t perChunk = std::max<uint32_t>(1, kFlagChunk / uint32_t(FRecordLength));
  std::vector<char> buf(size_t(std::min(perChunk, end - first)) * FRecordLength);
  for (uint32_t at = first; at < end; at += perChunk) {
    const uint32_t n = std::min(perChunk, end - at);
    const size_t bytes = size_t(n) * FRecordLength;
    const ssize_t r = ReadAt(FFd, buf.data(), bytes, RecordOffset(at));
    if (r < 0) SysFail("Cannot read the table");
    if (size_t(r) < bytes) Damaged("the file is shorter than its records", {"Record: " + std::to_string(at + 1)});
    for (uint32_t i = 0; i < n; ++i)
      if (!fn(at + i, std::string_view(buf.data() + size_t(i) * FRecordLength, size_t(FRecordLength)))) return;
  }
}

std::string DbfTable::FieldText(std::string_view record, int field) const {
  CheckField(field);
  CheckRecordSize(record);
  const FieldInfo& f = FFields[size_t(field)];
  return DecodeField(std::string_view(record.data() + 1 + f.offset, size_t(f.length)), f, Context());
}

bool DbfTable::FieldIsNull(std::string_view record, int field) const {
  CheckField(field);
  CheckRecordSize(record);
  const FieldInfo& f = FFields[size_t(field)];
  return FieldRawIsNull(std::string_view(record.data() + 1 + f.offset, size_t(f.length)), f, FVersion);
}

void DbfTable::SetFieldText(std::string& record, int field, std::string_view text) const {
  CheckField(field);
  CheckRecordSize(record);
  const FieldInfo& f = FFields[size_t(field)];
  const std::string out = EncodeField(text, f, Context());
  std::memcpy(record.data() + 1 + f.offset, out.data(), size_t(f.length));
}

bool DbfTable::SetLock(short type, off_t start, off_t length) const {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  if (::fcntl(FFd, F_OFD_SETLK, &fl) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  SysFail("Cannot lock the table");
}

void DbfTable::LockRecord(uint32_t rec) {
  CheckWritable();
  CheckRecord(rec);
  if (!SetLock(F_WRLCK, RecordOffset(rec), FRecordLength))
    Fail(kRecordLockedText, {"Record: " + std::to_string(uint64_t(rec) + 1)});
  if (std::find(FLocked.begin(), FLocked.end(), rec) == FLocked.end()) FLocked.push_back(rec);
}

void DbfTable::UnlockRecord(uint32_t rec) {
  auto it = std::find(FLocked.begin(), FLocked.end(), rec);
  if (it == FLocked.end()) return;
  FLocked.erase(it);
  SetLock(F_UNLCK, RecordOffset(rec), FRecordLength);
}

template <class Fn>
void DbfTable::UnderRecordLock(uint32_t rec, Fn&& write) {
  const bool held = std::find(FLocked.begin(), FLocked.end(), rec) != FLocked.end();
  if (!held) LockRecord(rec);
  try {
    write();
  } catch (...) {
    if (!held) UnlockRecord(rec);
    throw;
  }
  if (!held) UnlockRecord(rec);
}

void DbfTable::LockHeader() {
  // Another program holds it only while it appends; wait a little for it.
  for (int i = 0; i < 200; ++i) {
    if (SetLock(F_WRLCK, 0, FHeaderLength)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Fail("Table locked by another user", {"The header stayed locked while appending"});
}

void DbfTable::UnlockHeader() { SetLock(F_UNLCK, 0, FHeaderLength); }

void DbfTable::WriteRecord(uint32_t rec, const std::string& record) {
  CheckWritable();
  CheckRecord(rec);
  CheckRecordSize(record);
  Text();  // the code page is settled by what was stored before this write
  UnderRecordLock(rec, [&] {
    // The bytes as they were, to put back when the write fails half-way.
    std::string old(record.size(), '\0');
    const ssize_t had = ReadAt(FFd, old.data(), old.size(), RecordOffset(rec));
    if (had < 0) SysFail("Cannot read the table");
    old.resize(size_t(had));
    if (!WriteAt(FFd, record.data(), record.size(), RecordOffset(rec)) || ::fdatasync(FFd) != 0) {
      Restore(RecordOffset(rec), old, -1, nullptr);
      SysFail("Cannot write to the table");
    }
  });
  StoreInCache(rec, record);
  WriteCpgOnce();
}

uint32_t DbfTable::AppendRecord(const std::string& record) {
  CheckWritable();
  CheckRecordSize(record);
  Text();  // the code page is settled by what was stored before this write
  LockHeader();
  struct Unlock {
    DbfTable* t;
    ~Unlock() { t->UnlockHeader(); }
  } unlock{this};
  // Another program may have appended since we last looked.
  Header h = ReadHeader();
  if (h.headerLength != FHeaderLength || h.recordLength != FRecordLength)
    Fail("Table structure was changed by another program", {"Close and open the table again"});
  uint32_t rec = WholeRecords(h);
  if (rec == 0xFFFFFFFFu) Fail("Table is full");
  std::string bytes = record;
  bytes += '\x1A';
  const off_t at = RecordOffset(rec);
  // What the file holds where the record goes (the end mark, or nothing):
  // a failed append puts it back and cuts the file to its old size, so that
  // the file is byte for byte as it was (no torn record after the mark).
  std::string tail(size_t(std::max<off_t>(0, std::min<off_t>(h.fileSize - at, off_t(bytes.size())))), '\0');
  if (!tail.empty()) {
    const ssize_t had = ReadAt(FFd, tail.data(), tail.size(), at);
    if (had < 0) SysFail("Cannot read the table");
    tail.resize(size_t(had));
  }
  uint8_t oldHead[8];
  if (ReadAt(FFd, oldHead, 8, 0) != 8) SysFail("Cannot read the table");
  if (!WriteAt(FFd, bytes.data(), bytes.size(), at) || ::fdatasync(FFd) != 0) {
    Restore(at, tail, h.fileSize, nullptr);
    SysFail("Cannot write to the table");
  }
  // Only now does the header count the record: a crash before this point
  // leaves the table as it was.
  uint8_t head[8];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  head[0] = FVersion;
  head[1] = uint8_t(tm.tm_year);  // years since 1900
  head[2] = uint8_t(tm.tm_mon + 1);
  head[3] = uint8_t(tm.tm_mday);
  bytes::StoreLe32(head + 4, rec + 1);
  if (!WriteAt(FFd, head + 1, 7, 1) || ::fdatasync(FFd) != 0) {
    Restore(at, tail, h.fileSize, oldHead);
    SysFail("Cannot write to the table");
  }
  FCount = rec + 1;
  FCacheCount = 0;
  WriteCpgOnce();
  return rec;
}

void DbfTable::DeleteRecord(uint32_t rec) {
  CheckWritable();
  CheckRecord(rec);
  const char mark = '*';
  UnderRecordLock(rec, [&] {
    std::string old(1, '\0');
    if (ReadAt(FFd, old.data(), 1, RecordOffset(rec)) != 1) SysFail("Cannot read the table");
    if (!WriteAt(FFd, &mark, 1, RecordOffset(rec)) || ::fdatasync(FFd) != 0) {
      Restore(RecordOffset(rec), old, -1, nullptr);
      SysFail("Cannot write to the table");
    }
  });
  if (rec >= FCacheFirst && rec < FCacheFirst + FCacheCount) FCache[size_t(rec - FCacheFirst) * FRecordLength] = mark;
}

void DbfTable::Refresh() {
  Header h = ReadHeader();
  if (h.headerLength != FHeaderLength || h.recordLength != FRecordLength)
    Fail("Table structure was changed by another program", {"Close and open the table again"});
  FCount = WholeRecords(h);
  FCacheCount = 0;
  FCache.clear();
  FCache.shrink_to_fit();
}

}  // namespace

std::unique_ptr<Table> Table::Open(const std::string& asked) {
  // A table from a case-blind system may be asked for as TEST.dbf and lie on
  // disk as TEST.DBF. When the rule finds nothing, the name as asked gives
  // the error.
  std::string path = paths::ResolveCase(asked);
  if (path.empty()) path = asked;
  bool readOnly = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    readOnly = true;
  }
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) throw EDBEngineError("Table does not exist", {FileDetail(path)});
    if (e == EISDIR) throw EDBEngineError("Not a table file", {FileDetail(path), "It is a folder"});
    throw EDBEngineError("Cannot open the table", {FileDetail(path), std::string("System error: ") + std::strerror(e)});
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw EDBEngineError("Not a table file", {FileDetail(path)});
  }
  auto t = std::make_unique<DbfTable>(path, fd, readOnly);
  t->Load();
  t->GuardIndex();
  return t;
}

}  // namespace dbf
