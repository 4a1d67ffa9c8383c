// The dBASE file engine. See dbf.h for the contract.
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
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/errors.h"
#include "dbf/byteorder.h"
#include "dbf/codepages.h"
#include "dbf/dbf_text.h"
#include "dbf/files.h"
#include "dbf/memo.h"

namespace dbf {
namespace {

constexpr uint32_t kBlockBytes = 64 * 1024;    // cache block for sequential reads
constexpr uint32_t kRandomBytes = 4 * 1024;    // cache block for random reads
constexpr uint32_t kFlagChunk = 1024 * 1024;   // read size when collecting deletion flags

bool IsDbase7(uint8_t v) { return v == 0x04 || v == 0x8C; }
bool IsFoxPro(uint8_t v) { return v == 0x30 || v == 0x31 || v == 0x32 || v == 0xF5 || v == 0xFB; }
bool KnownVersion(uint8_t v) {
  switch (v) {
    case 0x02: case 0x03: case 0x04: case 0x05: case 0x30: case 0x31: case 0x32: case 0x43:
    case 0x63: case 0x83: case 0x8B: case 0x8C: case 0x8E: case 0xCB: case 0xE5: case 0xF5:
    case 0xFB:
      return true;
    default:
      return false;
  }
}

// Julian day number to "YYYY-MM-DD" (proleptic Gregorian).
std::string JulianDate(int64_t jd) {
  int64_t a = jd + 32044;
  int64_t b = (4 * a + 3) / 146097;
  int64_t c = a - 146097 * b / 4;
  int64_t d = (4 * c + 3) / 1461;
  int64_t e = c - 1461 * d / 4;
  int64_t m = (5 * e + 2) / 153;
  int64_t day = e - (153 * m + 2) / 5 + 1;
  int64_t month = m + 3 - 12 * (m / 10);
  int64_t year = 100 * b + d - 4800 + m / 10;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", (long long)year, (long long)month,
                (long long)day);
  return buf;
}

std::string JulianDateTime(int64_t jd, int64_t ms) {
  if (ms < 0 || ms >= 86400000) ms = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, " %02d:%02d:%02d", int(ms / 3600000), int(ms / 60000 % 60),
                int(ms / 1000 % 60));
  return JulianDate(jd) + buf;
}

std::string DoubleText(double d) {
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-Inf" : "Inf");
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// dBASE 7 stores numbers so that their bytes sort like their values: big
// endian, the sign bit flipped for positive numbers, all bits for negative.
double Dbase7Double(const uint8_t* p) {
  uint64_t u = Be64(p);
  if (u & 0x8000000000000000ull)
    u ^= 0x8000000000000000ull;
  else
    u = ~u;
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool ValidDate(int y, int m, int d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  int max = kDays[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
  return d <= max;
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
  uint8_t Version() const override { return FVersion; }
  const std::string& CodePage() const override { return FText.Name(); }
  const std::vector<FieldInfo>& Fields() const override { return FFields; }
  int FieldIndex(std::string_view name) const override {
    for (size_t i = 0; i < FFields.size(); ++i) {
      const std::string& n = FFields[i].name;
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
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
  std::string BlankRecord() const override { return std::string(size_t(FRecordLength), ' '); }
  std::string FieldText(const std::string& record, int field) const override;
  bool FieldIsNull(const std::string& record, int field) const override;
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
      Fail("Record does not exist", {"Record: " + std::to_string(uint64_t(rec) + 1),
                                      "Records in the table: " + std::to_string(FCount)});
  }
  void CheckField(int field) const {
    if (field < 0 || size_t(field) >= FFields.size())
      Fail("Field does not exist", {"Field number: " + std::to_string(field)});
  }
  void CheckRecordSize(const std::string& record) const {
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
  void ParseFields(const std::vector<uint8_t>& head);
  void OpenMemo();
  void ChooseCodePage(uint8_t languageDriver, std::string_view driverName);
  std::string BinaryText(std::string_view raw, const FieldInfo& f) const;
  void Sync() const {
    if (::fdatasync(FFd) != 0) SysFail("Cannot write to the table");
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
  uint8_t FVersion = 0;
  uint16_t FHeaderLength = 0;
  int FRecordLength = 0;
  uint32_t FCount = 0;
  std::vector<FieldInfo> FFields;
  TextCodec FText;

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
  Header r{h[0], Le32(h + 4), Le16(h + 8), Le16(h + 10), h[29], st.st_size};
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
    Damaged("the header is too short for its field list", {"Header length: " + std::to_string(FHeaderLength) + " bytes"});
  std::vector<uint8_t> head(FHeaderLength);
  ssize_t n = ReadAt(FFd, head.data(), head.size(), 0);
  if (n < 0) SysFail("Cannot read the table");
  if (size_t(n) < head.size()) Damaged("the header length is past the end of the file");
  ParseFields(head);
  FCount = WholeRecords(h);
  std::string driverName;
  if (IsDbase7(FVersion)) {
    const char* p = reinterpret_cast<const char*>(&head[32]);
    driverName.assign(p, strnlen(p, 32));
  }
  ChooseCodePage(h.languageDriver, driverName);
  OpenMemo();
}

void DbfTable::ParseFields(const std::vector<uint8_t>& head) {
  const bool v7 = IsDbase7(FVersion);
  const size_t first = v7 ? 68 : 32;
  const size_t size = v7 ? 48 : 32;
  const size_t nameLen = v7 ? 32 : 11;
  int offset = 0;  // after the deletion flag
  for (size_t p = first; p < head.size() && head[p] != 0x0D; p += size) {
    if (p + size > head.size()) Damaged("the field list runs past the header");
    const uint8_t* d = &head[p];
    size_t len = 0;
    while (len < nameLen && d[len] != 0) ++len;
    std::string name(reinterpret_cast<const char*>(d), len);
    name = TrimRight(name);
    FieldInfo f;
    f.name = name;
    f.type = char(d[nameLen]);
    // dBASE III-IV: type at 11, width at 16, decimals at 17 (12-15 mean
    // nothing to us). dBASE 7: type at 32, width at 33, decimals at 34.
    const size_t widthAt = v7 ? 33 : 16;
    f.length = d[widthAt];
    f.decimals = d[widthAt + 1];
    if (f.type == 'C' && !v7 && f.decimals) {
      // Character fields wider than 255 keep the high byte of the width in
      // the decimals byte.
      f.length += f.decimals * 256;
      f.decimals = 0;
    }
    f.offset = offset;
    const std::string number = "Field " + std::to_string(FFields.size() + 1);
    if (name.empty()) Damaged("a field has no name", {number});
    for (const auto& g : FFields)
      if (g.name == f.name) Damaged("two fields have the same name", {"Field: " + f.name});
    if (f.length == 0) Damaged("a field has zero width", {"Field: " + f.name});
    if (offset + f.length > FRecordLength - 1)
      Damaged("a field runs past the end of the record",
              {"Field: " + f.name, "Record length: " + std::to_string(FRecordLength)});
    offset += f.length;
    switch (f.type) {
      case 'C': case 'N': case 'F': case 'L': case 'D':
        f.editable = true;
        break;
      default:
        f.editable = false;
    }
    // FoxPro's hidden system fields (the null-flag field) keep their bytes
    // but are not shown.
    bool system = !v7 && IsFoxPro(FVersion) && (d[18] & 0x01);
    if (!system) FFields.push_back(std::move(f));
  }
  if (FFields.empty()) Damaged("the table has no fields");
  if (offset != FRecordLength - 1)
    Damaged("record length does not match the fields",
            {"Record length in the header: " + std::to_string(FRecordLength),
             "Sum of the field widths plus the deletion flag: " + std::to_string(offset + 1)});
}

void DbfTable::ChooseCodePage(uint8_t languageDriver, std::string_view driverName) {
  // A .cpg file beside the table wins over the language driver byte.
  const std::string base = TableBase(FPath);
  std::string name;
  for (const char* ext : {".cpg", ".CPG"}) {
    int fd = ::open((base + ext).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    char buf[64];
    ssize_t n = ReadAt(fd, buf, sizeof buf, 0);
    ::close(fd);
    if (n > 0) name = CpgCodePage(std::string(buf, size_t(n)));
    if (!name.empty()) break;
  }
  bool fallback = false;
  if (name.empty()) {
    name = LanguageDriverCodePage(languageDriver);
    if (!name.empty() && !IconvKnows(name)) name.clear();
  }
  if (name.empty()) name = DriverNameCodePage(driverName);
  if (name.empty()) {
    // No mark: UTF-8 where the bytes are valid UTF-8, otherwise Windows-1252.
    name = "UTF-8";
    fallback = true;
  }
  FText.Open(name, fallback ? "CP1252" : "");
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
  for (uint32_t first = 0; first < FCount; first += perChunk) {
    uint32_t n = std::min(perChunk, FCount - first);
    size_t bytes = size_t(n) * FRecordLength;
    ssize_t r = ReadAt(FFd, buf.data(), bytes, RecordOffset(first));
    if (r < 0) SysFail("Cannot read the table");
    if (size_t(r) < bytes) Damaged("the file is shorter than its records", {"Record: " + std::to_string(first + 1)});
    for (uint32_t i = 0; i < n; ++i)
      if (buf[size_t(i) * FRecordLength] != '*') live.push_back(first + i);
  }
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

std::string DbfTable::BinaryText(std::string_view raw, const FieldInfo& f) const {
  const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
  const bool v7 = IsDbase7(FVersion);
  const bool allZero = std::all_of(raw.begin(), raw.end(), [](char c) { return c == 0; });
  switch (f.type) {
    case 'I':
    case '+':
      if (raw.size() != 4) break;
      if (v7) {
        if (allZero) return "";
        return std::to_string(int32_t(Be32(p) ^ 0x80000000u));
      }
      return std::to_string(int32_t(Le32(p)));
    case 'O':
      if (raw.size() != 8 || allZero) return "";
      return DoubleText(Dbase7Double(p));
    case 'B':
      if (raw.size() == 8 && IsFoxPro(FVersion)) {
        uint64_t u = Le64(p);
        double d;
        std::memcpy(&d, &u, sizeof d);
        return DoubleText(d);
      }
      break;
    case 'Y':
      if (raw.size() == 8) {
        int64_t v = int64_t(Le64(p));
        char buf[48];
        uint64_t a = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
        std::snprintf(buf, sizeof buf, "%s%llu.%04llu", v < 0 ? "-" : "", (unsigned long long)(a / 10000),
                      (unsigned long long)(a % 10000));
        return buf;
      }
      break;
    case 'T':
      if (raw.size() == 8) {
        if (allZero) return "";
        return JulianDateTime(Le32(p), Le32(p + 4));
      }
      break;
    case '@':
      if (raw.size() == 8) {
        if (allZero) return "";
        // Milliseconds since 1 January 4713 BC, stored like an 'O' number;
        // some writers store two big-endian longs (day, milliseconds).
        double ms = Dbase7Double(p);
        if (std::isfinite(ms) && ms >= 0 && ms < 5373485.0 * 86400000.0) {
          auto total = int64_t(ms);
          return JulianDateTime(total / 86400000, total % 86400000);
        }
        uint32_t day = Be32(p), time = Be32(p + 4);
        if (day < 5373485) return JulianDateTime(day, time);
        return "";
      }
      break;
    default:
      break;
  }
  // Anything else: the stored bytes, shown as text where they are text.
  return FText.ToUtf8(TrimRight(raw));
}

std::string DbfTable::FieldText(const std::string& record, int field) const {
  CheckField(field);
  CheckRecordSize(record);
  const FieldInfo& f = FFields[size_t(field)];
  std::string_view raw(record.data() + 1 + f.offset, size_t(f.length));
  switch (f.type) {
    case 'C':
      return FText.ToUtf8(TrimRight(raw));
    case 'N':
    case 'F': {
      // All stars: GDAL's null (and dBASE's overflow); shown as no value.
      std::string_view s = TrimBoth(raw);
      if (!s.empty() && s.find_first_not_of('*') == std::string_view::npos) return "";
      return std::string(s);
    }
    case 'D': {
      std::string_view s = TrimBoth(raw);
      if (s == "00000000") return "";
      return std::string(s);
    }
    case 'L': {
      char c = raw.empty() ? ' ' : raw[0];
      if (c == 'T' || c == 't' || c == 'Y' || c == 'y') return "T";
      if (c == 'F' || c == 'f' || c == 'N' || c == 'n') return "F";
      return "";
    }
    case 'M': {
      uint32_t block = 0;
      if (f.length == 4) {
        block = Le32(reinterpret_cast<const uint8_t*>(raw.data()));
      } else {
        std::string_view s = TrimBoth(raw);
        if (s.empty()) return "";
        uint64_t v = 0;
        for (char c : s) {
          if (c < '0' || c > '9') return "";
          v = v * 10 + uint64_t(c - '0');
          if (v > 0xFFFFFFFFull) return "";
        }
        block = uint32_t(v);
      }
      return FText.ToUtf8(FMemo.Text(block, f.name));
    }
    default:
      return BinaryText(raw, f);
  }
}

bool DbfTable::FieldIsNull(const std::string& record, int field) const {
  CheckField(field);
  CheckRecordSize(record);
  const FieldInfo& f = FFields[size_t(field)];
  std::string_view raw(record.data() + 1 + f.offset, size_t(f.length));
  const bool allZero = std::all_of(raw.begin(), raw.end(), [](char c) { return c == 0; });
  std::string_view trimmed = TrimBoth(raw);
  switch (f.type) {
    case 'C':
      return trimmed.empty();
    case 'N':
    case 'F':
      return trimmed.find_first_not_of('*') == std::string_view::npos;
    case 'D':
      return trimmed.empty() || trimmed == "00000000";
    case 'L':
      return FieldText(record, field).empty();
    case 'M':
      if (f.length == 4) return allZero;
      return trimmed.find_first_not_of('0') == std::string_view::npos;
    default:
      if (IsDbase7(FVersion) || f.type == 'T') return allZero;
      return trimmed.empty();
  }
}

// Parses a decimal number ("-12.5", "+3", ".5") and formats it with
// `decimals` places, rounding half away from zero. Empty on a bad number.
std::string FormatNumber(std::string_view text, int decimals) {
  std::string_view s = TrimBoth(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string intPart, fracPart;
  bool dot = false;
  for (char c : s) {
    if (c == '.' && !dot) {
      dot = true;
    } else if (c >= '0' && c <= '9') {
      (dot ? fracPart : intPart) += c;
    } else {
      return "";
    }
  }
  if (intPart.empty() && fracPart.empty()) return "";
  // Round the fraction to `decimals` places.
  std::string digits = intPart + fracPart;
  size_t keep = intPart.size() + size_t(decimals);
  bool up = fracPart.size() > size_t(decimals) && fracPart[size_t(decimals)] >= '5';
  if (digits.size() > keep) digits.resize(keep);
  while (digits.size() < keep) digits += '0';
  if (up) {
    int i = int(digits.size()) - 1;
    while (i >= 0 && digits[size_t(i)] == '9') digits[size_t(i--)] = '0';
    if (i >= 0) digits[size_t(i)]++;
    else digits.insert(digits.begin(), '1');
  }
  size_t intLen = digits.size() - size_t(decimals);
  std::string ip = digits.substr(0, intLen), fp = digits.substr(intLen);
  size_t nz = ip.find_first_not_of('0');
  ip = nz == std::string::npos ? "0" : ip.substr(nz);
  bool zero = ip == "0" && fp.find_first_not_of('0') == std::string::npos;
  std::string out = (neg && !zero ? "-" : "") + ip;
  if (decimals > 0) out += "." + fp;
  return out;
}

void DbfTable::SetFieldText(std::string& record, int field, std::string_view text) const {
  CheckField(field);
  CheckRecordSize(record);
  const FieldInfo& f = FFields[size_t(field)];
  auto bad = [&](const std::string& what) {
    Fail(what, {"Field: " + f.name, "Value: " + std::string(text)});
  };
  if (!f.editable) bad("Field cannot be edited");
  std::string out;
  switch (f.type) {
    case 'C':
      out = FText.FromUtf8Cut(text, size_t(f.length), [&](const std::string& what) { bad(what); });
      out.resize(size_t(f.length), ' ');
      break;
    case 'N':
    case 'F': {
      if (TrimBoth(text).empty()) {
        out.assign(size_t(f.length), ' ');
        break;
      }
      std::string n = FormatNumber(text, f.decimals);
      if (n.empty()) bad("Not a valid number");
      if (n.size() > size_t(f.length)) bad("Number does not fit the field (width " + std::to_string(f.length) + ")");
      out = std::string(size_t(f.length) - n.size(), ' ') + n;
      break;
    }
    case 'D': {
      std::string_view s = TrimBoth(text);
      if (s.empty()) {
        out.assign(size_t(f.length), ' ');
        break;
      }
      std::string digits;
      if (s.size() == 10 && (s[4] == '-' || s[4] == '/') && s[7] == s[4])
        digits = std::string(s.substr(0, 4)) + std::string(s.substr(5, 2)) + std::string(s.substr(8, 2));
      else
        digits = std::string(s);
      if (digits.size() != 8 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        bad("Not a valid date (expected YYYYMMDD)");
      int y = std::stoi(digits.substr(0, 4)), m = std::stoi(digits.substr(4, 2)), d = std::stoi(digits.substr(6, 2));
      if (!ValidDate(y, m, d)) bad("Not a valid date");
      if (f.length != 8) bad("Date field has an unusual width");
      out = digits;
      break;
    }
    case 'L': {
      std::string s(TrimBoth(text));
      for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
      char value = ' ';
      if (s == "T" || s == "Y" || s == "TRUE" || s == "YES") value = 'T';
      else if (s == "F" || s == "N" || s == "FALSE" || s == "NO") value = 'F';
      else if (!s.empty()) bad("Not a valid logical value (expected T or F)");
      out.assign(size_t(f.length), ' ');
      out[0] = value;
      break;
    }
    default:
      bad("Field cannot be edited");
  }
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
    Fail("Record locked by another user", {"Record: " + std::to_string(uint64_t(rec) + 1)});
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
  UnderRecordLock(rec, [&] {
    if (!WriteAt(FFd, record.data(), record.size(), RecordOffset(rec))) SysFail("Cannot write to the table");
    Sync();
  });
  StoreInCache(rec, record);
}

uint32_t DbfTable::AppendRecord(const std::string& record) {
  CheckWritable();
  CheckRecordSize(record);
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
  if (!WriteAt(FFd, bytes.data(), bytes.size(), RecordOffset(rec))) SysFail("Cannot write to the table");
  Sync();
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
  PutLe32(head + 4, rec + 1);
  if (!WriteAt(FFd, head + 1, 7, 1)) SysFail("Cannot write to the table");
  Sync();
  FCount = rec + 1;
  FCacheCount = 0;
  return rec;
}

void DbfTable::DeleteRecord(uint32_t rec) {
  CheckWritable();
  CheckRecord(rec);
  const char mark = '*';
  UnderRecordLock(rec, [&] {
    if (!WriteAt(FFd, &mark, 1, RecordOffset(rec))) SysFail("Cannot write to the table");
    Sync();
  });
  if (rec >= FCacheFirst && rec < FCacheFirst + FCacheCount)
    FCache[size_t(rec - FCacheFirst) * FRecordLength] = mark;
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

std::unique_ptr<Table> Table::Open(const std::string& path) {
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
  return t;
}

}  // namespace dbf
