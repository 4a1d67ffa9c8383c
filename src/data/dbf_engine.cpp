// The dBASE engine behind the engine interface: a dbf::Table, its records in
// file order, named by their physical index. The engine keeps the indexes of
// the records not marked deleted (read from the deletion flags at the open,
// as a scan of one byte a record), so that positions and the count are exact.
// The file engine's errors (EDBEngineError) pass on as they stand.
//
// Views (a filter, a sort order, a pinned row) are lists of record numbers
// built by one scan of the file that reads only the fields they look at:
// the view's records in its order (4 bytes a record), and for a sorted view
// each record's place in that list (4 more), so that positions stay exact
// and cheap. Nothing is written to the file to sort or filter it. Text sorts
// by strcoll under the user's LC_COLLATE; text matching ignores case by
// folding each character to its lower case (C.UTF-8's tables, so Latin,
// Greek and Cyrillic letters fold whatever the user's locale).

#include <locale.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/errors.h"
#include "data/engine.h"
#include "data/engine_util.h"
#include "dbf/dbf.h"

namespace {

TRowKey KeyOf(uint32_t rec) {
  TRowKey key;
  AppendKeyNumber(key, rec);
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

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr size_t kNoIndex = size_t(-1);

// --- matching text

locale_t FoldLocale() {
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// `s` with every letter lowered, for matching without regard to case: ASCII
// directly, other characters by their Unicode lower case (É, Ж, Σ). Bytes
// that are not valid UTF-8 stay as they are.
void FoldInto(std::string_view s, std::string& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : char(c);
      ++i;
      continue;
    }
    const size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    char32_t v = c & (0xFF >> (n + 1));
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      v = (v << 6) | (b & 0x3F);
    }
    if (ok && ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out += s[i];
      ++i;
      continue;
    }
    if (locale_t loc = FoldLocale()) v = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(v), loc));
    AppendUtf8(out, v);
    i += n;
  }
}

std::string Folded(std::string_view s) {
  std::string out;
  FoldInto(s, out);
  return out;
}

bool Matches(std::string_view value, std::string_view text, TMatchKind match) {
  switch (match) {
    case TMatchKind::mkContains: return value.find(text) != std::string_view::npos;
    case TMatchKind::mkStartsWith: return value.substr(0, text.size()) == text;
    case TMatchKind::mkWhole: return value == text;
  }
  return false;
}

// A number as the grid shows it, read whole; false for anything else.
bool ParseNumber(std::string_view text, double& out) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool AllAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}
std::string_view TrimmedRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  return s.substr(0, e);
}
std::string_view Trimmed(std::string_view s) {
  s = TrimmedRight(s);
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\0')) ++b;
  return s.substr(b);
}

// --- sorting

// Text compares by strcoll (a sort, by strxfrm's keys), unless the collation
// is the C library's own code-point order, where the bytes of the UTF-8 text
// give the same answer faster.
bool CodePointCollation() {
  const char* c = std::setlocale(LC_COLLATE, nullptr);
  return !c || std::strcmp(c, "C") == 0 || std::strcmp(c, "POSIX") == 0 || std::strncmp(c, "C.", 2) == 0;
}

// --- sorting text

// What `text` is compared by: under code-point order the text itself; else
// its collation key (strxfrm), whose bytes compare as strcoll compares the
// texts, written into `key`.
const char* CompareForm(const char* text, bool codePoint, std::string& key) {
  if (codePoint) return text;
  const size_t need = std::strxfrm(key.data(), text, key.size());
  if (need >= key.size()) {
    key.resize(need + 1);
    std::strxfrm(key.data(), text, key.size());
  }
  return key.data();
}

// Orders the texts of a scan as strcoll orders them (strcmp under code-point
// order), reversed when descending, ties by record number. The texts come
// in record order and are kept in chunks; each chunk, once full, has its
// collation keys made and is sorted by the keys' first 32 bytes, by a
// second thread while the scan goes on, and by the scanning thread once the
// scan is done. The chunks are then merged. Texts whose 32 bytes are equal
// and do not end there, are put in order by their whole keys, made again
// for them alone. Only those 32 bytes of each key are ever kept.
class TTextSort {
 public:
  TTextSort(bool codePoint, bool descending) : FCodePoint(codePoint), FDescending(descending) {}
  ~TTextSort() { Stop(); }
  TTextSort(const TTextSort&) = delete;
  TTextSort& operator=(const TTextSort&) = delete;

  // The next text, of a record after the last one added.
  void Add(uint32_t rec, std::string_view text) {
    if (!FFilling) {
      FFilling = std::make_unique<TChunk>();
      FFilling->base = FBase;
      FFilling->entries.reserve(kChunk);
      FFilling->texts.reserve(kChunk * 24);
    }
    if (FBase + FFilling->texts.size() + text.size() + 1 > 0xFFFFFFFFu) throw std::length_error("texts");
    FFilling->entries.push_back(TEntry{{}, rec, uint32_t(FBase + FFilling->texts.size())});
    FFilling->texts += text;
    FFilling->texts += '\0';
    if (FFilling->entries.size() == kChunk) Submit();
  }

  // The records, in order.
  std::vector<uint32_t> Finish() {
    if (FFilling) Submit();
    {
      std::lock_guard lock(FMutex);
      FClosed = true;
    }
    FReady.notify_all();
    Work(false);  // what the helper has not taken yet
    Stop();
    if (FFailed) std::rethrow_exception(FFailed);
    return Merged();
  }

 private:
  struct TEntry {
    uint64_t prefix[4];  // the key's first 32 bytes, big-endian, zero past its end; inverted when descending
    uint32_t rec;
    uint32_t at;  // where the text starts, counted over all chunks' texts
  };
  struct TChunk {
    std::vector<TEntry> entries;
    std::string texts;  // each NUL-terminated
    size_t base = 0;    // `at` of its first text
  };
  static constexpr size_t kChunk = 32768;

  // By the prefix, then by record number: ascending words give the order
  // asked for, as descending prefixes are stored inverted.
  static bool Less(const TEntry& a, const TEntry& b) {
    for (size_t w = 0; w < 4; ++w)
      if (a.prefix[w] != b.prefix[w]) return a.prefix[w] < b.prefix[w];
    return a.rec < b.rec;
  }
  static bool SamePrefix(const TEntry& a, const TEntry& b) {
    return a.prefix[0] == b.prefix[0] && a.prefix[1] == b.prefix[1] && a.prefix[2] == b.prefix[2] &&
           a.prefix[3] == b.prefix[3];
  }
  // Whether the prefix holds the whole key: its last byte is the zero past
  // the end (keys hold no zero bytes of their own).
  bool WholeInPrefix(const TEntry& e) const { return (e.prefix[3] & 0xFF) == (FDescending ? 0xFF : 0); }

  void Submit() {
    FBase += FFilling->texts.size();
    TChunk* chunk = FFilling.get();
    {
      std::lock_guard lock(FMutex);
      FChunks.push_back(std::move(FFilling));
      FQueue.push_back(chunk);
    }
    FReady.notify_one();
    // A second chunk means a table worth a second thread.
    if (FChunks.size() == 1 && !FHelper.joinable()) {
      try {
        FHelper = std::thread([this] { Work(true); });
      } catch (const std::system_error&) {
        // No thread to be had: this one sorts every chunk after the scan.
      }
    }
  }

  // Takes chunks from the queue and sorts them, until the scan is done and
  // the queue empty (the helper) or until the queue is empty (the scan).
  void Work(bool helper) {
    std::string key(256, '\0');
    while (true) {
      TChunk* chunk = nullptr;
      {
        std::unique_lock lock(FMutex);
        if (helper) FReady.wait(lock, [&] { return !FQueue.empty() || FClosed || FStopping; });
        if (FQueue.empty() || FStopping || FFailed) return;
        chunk = FQueue.front();
        FQueue.pop_front();
      }
      try {
        SortChunk(*chunk, key);
      } catch (...) {
        std::lock_guard lock(FMutex);
        if (!FFailed) FFailed = std::current_exception();
        return;
      }
    }
  }

  void SortChunk(TChunk& chunk, std::string& key) const {
    for (TEntry& e : chunk.entries) {
      const char* form = CompareForm(chunk.texts.data() + (e.at - chunk.base), FCodePoint, key);
      unsigned char bytes[32] = {};
      std::memcpy(bytes, form, ::strnlen(form, sizeof bytes));
      for (size_t w = 0; w < 4; ++w) {
        uint64_t v = 0;
        for (size_t b = 0; b < 8; ++b) v = (v << 8) | bytes[8 * w + b];
        e.prefix[w] = FDescending ? ~v : v;
      }
    }
    std::sort(chunk.entries.begin(), chunk.entries.end(), Less);
  }

  void Stop() {
    {
      std::lock_guard lock(FMutex);
      FStopping = FStopping || !FClosed;  // left early (the scan failed)
    }
    FReady.notify_all();
    if (FHelper.joinable()) FHelper.join();
  }

  const char* TextAt(uint32_t at) const {
    // The last chunk that starts at or before `at`.
    auto it = std::upper_bound(FChunks.begin(), FChunks.end(), at,
                               [](uint32_t a, const std::unique_ptr<TChunk>& c) { return a < c->base; });
    const TChunk& c = **std::prev(it);
    return c.texts.data() + (at - c.base);
  }

  std::vector<uint32_t> Merged() {
    size_t total = 0;
    for (const auto& c : FChunks) total += c->entries.size();
    std::vector<uint32_t> rows, ats;
    rows.reserve(total);
    ats.reserve(total);
    std::vector<std::pair<size_t, size_t>> ties;  // runs [first, last) whose keys go on past the prefix
    // A heap of each chunk's next entry, smallest on top.
    std::vector<std::pair<const TEntry*, const TEntry*>> heads;  // next, end
    for (const auto& c : FChunks)
      if (!c->entries.empty()) heads.emplace_back(c->entries.data(), c->entries.data() + c->entries.size());
    auto later = [](const auto& a, const auto& b) { return Less(*b.first, *a.first); };
    std::make_heap(heads.begin(), heads.end(), later);
    const TEntry* previous = nullptr;
    size_t runStart = 0;
    while (!heads.empty()) {
      std::pop_heap(heads.begin(), heads.end(), later);
      auto& head = heads.back();
      const TEntry* e = head.first++;
      if (head.first == head.second)
        heads.pop_back();
      else
        std::push_heap(heads.begin(), heads.end(), later);
      if (!previous || !SamePrefix(*previous, *e)) {
        if (previous && rows.size() - runStart > 1 && !WholeInPrefix(*previous))
          ties.emplace_back(runStart, rows.size());
        runStart = rows.size();
      }
      rows.push_back(e->rec);
      ats.push_back(e->at);
      previous = e;
    }
    if (previous && rows.size() - runStart > 1 && !WholeInPrefix(*previous)) ties.emplace_back(runStart, rows.size());
    std::string key(256, '\0'), forms;
    std::vector<uint32_t> formAt;
    std::vector<std::pair<uint32_t, uint32_t>> run;  // (form, rec)
    for (const auto& [first, last] : ties) {
      forms.clear();
      run.clear();
      for (size_t i = first; i < last; ++i) {
        run.emplace_back(uint32_t(forms.size()), rows[i]);
        forms += CompareForm(TextAt(ats[i]), FCodePoint, key);
        forms += '\0';
      }
      std::sort(run.begin(), run.end(), [&](const auto& a, const auto& b) {
        int c = std::strcmp(forms.data() + a.first, forms.data() + b.first);
        if (FDescending) c = -c;
        return c != 0 ? c < 0 : a.second < b.second;
      });
      for (size_t i = first; i < last; ++i) rows[i] = run[i - first].second;
    }
    return rows;
  }

  const bool FCodePoint, FDescending;
  std::unique_ptr<TChunk> FFilling;  // the chunk the scan fills
  size_t FBase = 0;                  // `at` of the next text
  std::thread FHelper;
  std::mutex FMutex;  // guards what follows
  std::condition_variable FReady;
  std::vector<std::unique_ptr<TChunk>> FChunks;  // every chunk submitted, in record order
  std::deque<TChunk*> FQueue;                    // those not taken yet
  bool FClosed = false;                          // the scan is done
  bool FStopping = false;                        // no more work: the scan failed
  std::exception_ptr FFailed;
};

// One record's sort value.
struct TSortValue {
  bool null = true;
  double number = 0;  // numbers, dates (YYYYMMDD), logicals (F 0, T 1)
  std::string text;   // the text kinds
};

class DbfEngineTable final : public TEngineTable {
 public:
  explicit DbfEngineTable(std::unique_ptr<dbf::Table> table) : FTable(std::move(table)) {
    for (const dbf::FieldInfo& f : FTable->Fields())
      FFields.push_back(TEngineField{.name = f.name,
                                     .kind = KindOf(f),
                                     .size = f.length,
                                     .displayWidth = f.length,
                                     .readOnly = !f.editable || KindOf(f) == TFieldKind::fkText});
    FFeatures.exactCount = true;
    FFeatures.canModify = !FTable->ReadOnly();
    FFeatures.readOnlyReason = FTable->ReadOnlyReason();
    FFeatures.notifies = false;
    FLive = FTable->LiveRecords();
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

  int64_t RowCount() override { return int64_t(List().size()); }
  int64_t PositionOf(const TRowKey& key) override {
    const uint32_t rec = RecOf(key);
    if (FView.IsDefault()) return std::lower_bound(FLive.begin(), FLive.end(), rec) - FLive.begin();
    const size_t at = IndexOf(rec);
    return int64_t(at != kNoIndex ? at : PlaceOf(rec));
  }

  std::vector<TEngineRow> FetchFirst(int count) override { return Rows(0, count); }
  std::vector<TEngineRow> FetchLast(int count) override {
    const size_t n = std::min(List().size(), size_t(std::max(count, 0)));
    return Rows(List().size() - n, count);
  }
  std::vector<TEngineRow> FetchAfter(const TRowKey& key, int count) override {
    const uint32_t rec = RecOf(key);
    if (FView.IsDefault())
      return Rows(size_t(std::upper_bound(FLive.begin(), FLive.end(), rec) - FLive.begin()), count);
    const size_t at = IndexOf(rec);
    return Rows(at != kNoIndex ? at + 1 : PlaceOf(rec), count);
  }
  std::vector<TEngineRow> FetchBefore(const TRowKey& key, int count) override {
    const uint32_t rec = RecOf(key);
    size_t end;
    if (FView.IsDefault()) {
      end = size_t(std::lower_bound(FLive.begin(), FLive.end(), rec) - FLive.begin());
    } else {
      end = IndexOf(rec);
      if (end == kNoIndex) end = PlaceOf(rec);
    }
    const size_t n = std::min(end, size_t(std::max(count, 0)));
    std::vector<TEngineRow> rows = Rows(end - n, int(n));
    return rows;
  }
  std::vector<TEngineRow> FetchAt(int64_t position, int count) override {
    if (position < 0) position = 0;
    if (size_t(position) >= List().size()) return FetchLast(count);
    return Rows(size_t(position), count);
  }
  std::optional<TEngineRow> FetchRow(const TRowKey& key) override {
    const uint32_t rec = RecOf(key);
    const bool shown =
        FView.IsDefault() ? std::binary_search(FLive.begin(), FLive.end(), rec) : IndexOf(rec) != kNoIndex;
    if (!shown) return std::nullopt;
    // As the file holds it now, not as a buffered block had it.
    FTable->Refresh();
    std::string record = Read(rec);
    if (IsDeleted(record)) {
      Forget(rec);
      return std::nullopt;
    }
    return RowOf(rec, record);
  }

  TFieldValue NormalizeValue(int field, const std::string& text) const override {
    std::string record = FTable->BlankRecord();
    FTable->SetFieldText(record, field, text);
    if (FTable->FieldIsNull(record, field)) return std::nullopt;
    return FTable->FieldText(record, field);
  }

  TEngineRow LockRow(const TRowKey& key) override {
    const uint32_t rec = RecOf(key);
    FTable->LockRecord(rec);
    try {
      // What the file holds now, not what was read before the lock: another
      // program may have posted this record meanwhile.
      FTable->Refresh();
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
    FTable->WriteRecord(rec, record);
    UnlockRow(key);
    // The edited record moves to its new place in the order, and leaves a
    // filter it no longer passes unless it is the pinned one.
    if (!FView.IsDefault()) {
      Remove(rec);
      const bool passes = Passes(record);
      if (passes || FPin == rec) Insert(rec);
      if (FPin == rec) FPinExtra = !passes;
    }
  }

  TRowKey InsertRow(const std::vector<TFieldChange>& values) override {
    std::string record = FTable->BlankRecord();
    Apply(record, values);
    const uint32_t rec = FTable->AppendRecord(record);
    // Records other programs appended before it show with the next poll.
    if (FLive.empty() || FLive.back() < rec) FLive.push_back(rec);
    FCount = std::max<uint32_t>(FCount, rec + 1);
    if (!FView.IsDefault()) {
      // A new record shows even when it does not pass the filter, as the
      // pinned one, until the user moves away (the next PinRow).
      Unpin();
      FPin = rec;
      FPinExtra = !Passes(record);
      Insert(rec);
    } else {
      FPin = rec;
      FPinExtra = false;
    }
    return KeyOf(rec);
  }

  void DeleteRow(const TRowKey& key) override {
    const uint32_t rec = RecOf(key);
    FTable->DeleteRecord(rec);
    UnlockRow(key);
    Forget(rec);
  }

  // --- views
  void SetView(const TRowView& view) override {
    if (view.IsDefault()) {
      FView = TRowView();
      FTests.clear();
      std::vector<uint32_t>().swap(FRows);
      std::vector<uint32_t>().swap(FPos);
      FPinExtra = false;
      return;
    }
    Rebuild(view);
  }
  const TRowView& View() const override { return FView; }

  void PinRow(const TRowKey& key) override {
    if (!key.empty() && FPin && key.size() == 4 && RawRec(key) == *FPin) return;
    Unpin();
    if (key.empty()) return;
    const uint32_t rec = RecOf(key);
    FPin = rec;
    if (FView.IsDefault() || rec >= FCount) return;
    const std::string record = Read(rec);
    if (IsDeleted(record)) {
      FPin.reset();
      return;
    }
    FPinExtra = !Passes(record);
    if (IndexOf(rec) == kNoIndex) Insert(rec);
  }

  std::optional<TRowKey> Find(const TRowTest& test, const TRowKey& from, bool forward, bool* wrapped) override {
    if (wrapped) *wrapped = false;
    const std::vector<TTest> tests = Compile({test});
    const std::vector<uint32_t>& list = List();
    const size_t n = list.size();
    if (n == 0) return std::nullopt;
    // The view's positions are searched from `start` on in the direction
    // asked; positions reached by going round the end are `wrapped`.
    size_t start = forward ? 0 : n - 1;
    size_t pivot = kNoIndex;  // the first position that counts as wrapped
    if (!from.empty()) {
      const uint32_t rec = RecOf(from);
      size_t at =
          FView.IsDefault() ? size_t(std::lower_bound(FLive.begin(), FLive.end(), rec) - FLive.begin()) : IndexOf(rec);
      const bool inView = at != kNoIndex && at < n && list[at] == rec;
      if (at == kNoIndex) at = PlaceOf(rec);
      if (forward) {
        start = inView ? at + 1 : at;
        pivot = start;  // positions before `start` come after the wrap
      } else {
        start = at == 0 ? n - 1 : at - 1;
        pivot = at;  // positions from `at` on come after the wrap
        if (at == 0) start = n - 1;
      }
      if (start >= n) start = 0;
    }
    // How far a position lies from `start` in the search's direction.
    auto distance = [&](size_t q) { return forward ? (q + n - start) % n : (start + n - q) % n; };
    size_t best = kNoIndex;
    auto consider = [&](size_t q, std::string_view record) {
      if (best != kNoIndex && distance(q) >= distance(best)) return;
      if (IsDeleted(record) || !PassesAll(tests, record)) return;
      best = q;
    };
    if (!Sorted() && forward) {
      // File order: the first match from `start` on ends the search.
      auto scan = [&](size_t first, size_t last) {  // positions [first, last)
        if (first >= last) return;
        size_t q = first;
        FTable->ScanRecords(list[first], list[last - 1] + 1, [&](uint32_t rec, std::string_view record) {
          while (q < last && list[q] < rec) ++q;
          if (q < last && list[q] == rec) consider(q, record);
          return best == kNoIndex;
        });
      };
      scan(start, n);
      if (best == kNoIndex) scan(0, start);
    } else {
      // Any other order: one pass over the file, keeping the nearest match.
      if (Sorted()) EnsurePos();
      size_t q = 0;
      FTable->ScanRecords(0, FCount, [&](uint32_t rec, std::string_view record) {
        size_t at;
        if (Sorted()) {
          at = rec < FPos.size() ? FPos[rec] : kNone;
          if (at == kNone) return true;
        } else {
          while (q < n && list[q] < rec) ++q;
          if (q >= n || list[q] != rec) return true;
          at = q;
        }
        consider(at, record);
        return true;
      });
    }
    if (best == kNoIndex) return std::nullopt;
    if (wrapped && pivot != kNoIndex) *wrapped = forward ? best < pivot : best >= pivot;
    return KeyOf(list[best]);
  }

  void Refresh() override {
    FTable->Refresh();
    FLive = FTable->LiveRecords();
    FCount = FTable->RecordCount();
    // What other programs changed anywhere in the table joins or leaves the
    // view, and takes its place in the order.
    if (!FView.IsDefault()) Rebuild(FView);
  }

  TPollResult Poll(const TPollRequest& held) override {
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
    FTable->Refresh();
    const uint32_t count = FTable->RecordCount();
    if (count < FCount) {
      // Records were taken away (the table was packed): count again.
      Refresh();
    } else if (count > FCount) {
      // Appended by another program: only the new records are read.
      std::vector<uint32_t> added, shown;
      for (uint32_t rec = FCount; rec < count; ++rec) {
        const std::string record = Read(rec);
        if (IsDeleted(record)) continue;
        added.push_back(rec);
        if (!FView.IsDefault() && Passes(record)) shown.push_back(rec);
      }
      FLive.insert(FLive.end(), added.begin(), added.end());
      FCount = count;
      // They join the view: at its end in file order, else each at its
      // place in the order, or with a new scan when there are many.
      if (!FView.IsDefault()) {
        if (!Sorted()) {
          FRows.insert(FRows.end(), shown.begin(), shown.end());
        } else if (shown.size() > kPlaceEach) {
          Rebuild(FView);
        } else {
          for (uint32_t rec : shown) Insert(rec);
        }
      }
    }
    // Edits in place change no header, but they change the file's times:
    // under a view, records another program changed join it, leave it or
    // move, with one scan. A file written within the timestamps' tick of the
    // last scan is scanned again until that moment lies two seconds back.
    if (!FView.IsDefault() && ViewStale(st)) Rebuild(FView);
    // No notices: the rows held are read again, and the data set compares.
    return ReadHeld(held);
  }

 private:
  // The record number of a key of four bytes.
  static uint32_t RawRec(const TRowKey& key) { return KeyNumberAt(key, 0); }
  uint32_t RecOf(const TRowKey& key) const {
    if (key.size() != 4) throw EDBEngineError("Record does not exist", {"File: " + FTable->Path()});
    return RawRec(key);
  }
  static bool IsDeleted(std::string_view record) { return !record.empty() && record[0] == '*'; }
  std::string Read(uint32_t rec) const { return FTable->ReadRecord(rec); }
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
      } catch (const EDBEngineError&) {
        // A value that cannot be read (a memo past the end of its file)
        // shows blank; the rest of the record still shows.
        row.values.emplace_back(std::nullopt);
      }
    }
    return row;
  }
  void Apply(std::string& record, const std::vector<TFieldChange>& changes) const {
    for (const TFieldChange& c : changes) FTable->SetFieldText(record, c.field, c.value.value_or(std::string()));
  }
  // Drops a record another program (or we) marked deleted.
  void Forget(uint32_t rec) {
    auto it = std::lower_bound(FLive.begin(), FLive.end(), rec);
    if (it != FLive.end() && *it == rec) FLive.erase(it);
    Remove(rec);
    if (FPin == rec) {
      FPin.reset();
      FPinExtra = false;
    }
  }
  // Up to `count` live records from the index `first` of FLive on; those
  // another program has marked deleted meanwhile are dropped on the way.
  // In a view, so are those another program changed so that they no
  // longer pass its filter (unless pinned).
  std::vector<TEngineRow> Rows(size_t first, int count) {
    std::vector<TEngineRow> rows;
    if (count <= 0) return rows;
    rows.reserve(size_t(count));
    size_t i = first;
    std::vector<uint32_t>& list = List();
    while (i < list.size() && rows.size() < size_t(count)) {
      const uint32_t rec = list[i];
      std::string record = Read(rec);
      if (IsDeleted(record)) {
        Forget(rec);
        continue;
      }
      if (!FView.IsDefault() && FPin != rec && !Passes(record)) {
        Remove(rec);
        continue;
      }
      rows.push_back(RowOf(rec, record));
      ++i;
    }
    return rows;
  }

  // --- views
  // A filter's test, ready for the records: the fields it reads, its text
  // folded when case does not matter.
  struct TTest {
    TRowTest test;
    std::vector<int> fields;
    std::string text;
    bool blank = false;  // tkEquals with a null or blank value
    bool numeric = false;
    double number = 0;
  };
  static constexpr size_t kPlaceEach = 64;  // appended records placed one by one

  bool Sorted() const { return FView.sortField >= 0; }
  std::vector<uint32_t>& List() { return FView.IsDefault() ? FLive : FRows; }

  std::vector<TTest> Compile(const std::vector<TRowTest>& tests) const {
    std::vector<TTest> out;
    for (const TRowTest& t : tests) {
      TTest c;
      c.test = t;
      const bool any = t.kind == TRowTest::Kind::tkMatch && t.field == -1;
      if (!any && (t.field < 0 || size_t(t.field) >= FFields.size()))
        throw EDBEngineError("Field does not exist",
                             {"File: " + FTable->Path(), "Field number: " + std::to_string(t.field)});
      if (any) {
        for (int i = 0; i < int(FFields.size()); ++i) c.fields.push_back(i);
      } else {
        c.fields.push_back(t.field);
      }
      if (t.kind == TRowTest::Kind::tkMatch) {
        c.text = t.matchCase ? t.text : Folded(t.text);
      } else {
        c.blank = !t.value || t.value->find_first_not_of(' ') == std::string::npos;
        if (!c.blank) {
          c.text = *t.value;
          c.numeric = FFields[size_t(t.field)].kind == TFieldKind::fkNumber && ParseNumber(c.text, c.number);
        }
      }
      out.push_back(std::move(c));
    }
    return out;
  }
  // A field's text as the grid shows it (FieldText), and whether it is
  // blank (FieldIsNull): straight from the record's bytes for ASCII text,
  // numbers and dates, else decoded by the table into `scratch`. A value
  // that cannot be read is blank.
  std::string_view FieldView(std::string_view record, int field, std::string& scratch, bool& null) const {
    const dbf::FieldInfo& f = FTable->Fields()[size_t(field)];
    if (record.size() == size_t(FTable->RecordLength())) {
      const std::string_view raw = record.substr(size_t(1 + f.offset), size_t(f.length));
      switch (f.type) {
        case 'C':
          if (AllAscii(raw)) {
            const std::string_view v = TrimmedRight(raw);
            null = v.empty();
            return v;
          }
          break;
        case 'N':
        case 'F': {
          const std::string_view v = Trimmed(raw);
          null = v.find_first_not_of('*') == std::string_view::npos;
          return null ? std::string_view() : v;
        }
        case 'D': {
          const std::string_view v = Trimmed(raw);
          null = v.empty() || v == "00000000";
          return null ? std::string_view() : v;
        }
        default: break;
      }
    }
    try {
      null = FTable->FieldIsNull(record, field);
      scratch = null ? std::string() : FTable->FieldText(record, field);
    } catch (const EDBEngineError&) {
      null = true;
      scratch.clear();
    }
    return scratch;
  }
  bool PassesOne(const TTest& t, std::string_view record) const {
    bool null = false;
    if (t.test.kind == TRowTest::Kind::tkEquals) {
      const std::string_view value = FieldView(record, t.fields.front(), FScratch, null);
      if (t.blank || null) return t.blank && null;
      double number;
      if (t.numeric && ParseNumber(value, number)) return number == t.number;
      return value == t.text;
    }
    for (int f : t.fields) {
      const std::string_view value = FieldView(record, f, FScratch, null);
      if (t.test.matchCase) {
        if (Matches(value, t.text, t.test.match)) return true;
      } else {
        FoldInto(value, FFolded);
        if (Matches(FFolded, t.text, t.test.match)) return true;
      }
    }
    return false;
  }
  bool PassesAll(const std::vector<TTest>& tests, std::string_view record) const {
    return std::all_of(tests.begin(), tests.end(), [&](const TTest& t) { return PassesOne(t, record); });
  }
  bool Passes(std::string_view record) const { return PassesAll(FTests, record); }

  // The record's value of the sort field.
  TSortValue ValueOf(std::string_view record) const {
    TSortValue v;
    const int f = FView.sortField;
    bool null = false;
    const std::string_view text = FieldView(record, f, FScratch, null);
    if (null) return v;
    switch (FFields[size_t(f)].kind) {
      case TFieldKind::fkNumber:
      case TFieldKind::fkDate: v.null = !ParseNumber(text, v.number); break;
      case TFieldKind::fkLogical:
        v.null = text.empty();
        v.number = text == "T" ? 1 : 0;
        break;
      default: v.null = false; v.text = std::string(text);
    }
    return v;
  }
  TSortValue ValueOfRec(uint32_t rec) const {
    if (rec >= FCount) return TSortValue();
    try {
      return ValueOf(FTable->ReadRecord(rec));
    } catch (const EDBEngineError&) {
      return TSortValue();
    }
  }
  // The view's order: by value (blanks first), reversed when descending,
  // then by record number.
  bool Less(const TSortValue& a, uint32_t ra, const TSortValue& b, uint32_t rb) const {
    int c = 0;
    if (a.null || b.null) {
      c = int(!a.null) - int(!b.null);
    } else if (FFields[size_t(FView.sortField)].kind == TFieldKind::fkNumber ||
               FFields[size_t(FView.sortField)].kind == TFieldKind::fkDate ||
               FFields[size_t(FView.sortField)].kind == TFieldKind::fkLogical) {
      c = a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
    } else {
      c = FCodePoint ? std::strcmp(a.text.c_str(), b.text.c_str()) : std::strcoll(a.text.c_str(), b.text.c_str());
    }
    if (FView.descending) c = -c;
    if (c != 0) return c < 0;
    return ra < rb;
  }

  // Where the record stands in the view's list, or kNoIndex.
  size_t IndexOf(uint32_t rec) {
    const std::vector<uint32_t>& list = List();
    if (!Sorted()) {
      auto it = std::lower_bound(list.begin(), list.end(), rec);
      return it != list.end() && *it == rec ? size_t(it - list.begin()) : kNoIndex;
    }
    EnsurePos();
    if (rec >= FPos.size() || FPos[rec] == kNone) return kNoIndex;
    return FPos[rec];
  }
  // Where the record would stand in the view's list (it is not in it).
  size_t PlaceOf(uint32_t rec) {
    const std::vector<uint32_t>& list = List();
    if (!Sorted()) return size_t(std::lower_bound(list.begin(), list.end(), rec) - list.begin());
    const TSortValue v = ValueOfRec(rec);
    size_t lo = 0, hi = list.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (Less(ValueOfRec(list[mid]), list[mid], v, rec))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }
  void EnsurePos() {
    if (FPosValid) return;
    uint32_t size = FCount;
    for (uint32_t rec : FRows) size = std::max(size, rec + 1);
    FPos.assign(size, kNone);
    FPos.shrink_to_fit();
    for (size_t i = 0; i < FRows.size(); ++i) FPos[FRows[i]] = uint32_t(i);
    FPosValid = true;
  }
  void Insert(uint32_t rec) {
    if (FView.IsDefault() || IndexOf(rec) != kNoIndex) return;
    const size_t at = PlaceOf(rec);
    FRows.insert(FRows.begin() + std::ptrdiff_t(at), rec);
    FPosValid = false;
  }
  void Remove(uint32_t rec) {
    if (FView.IsDefault()) return;
    const size_t at = IndexOf(rec);
    if (at == kNoIndex) return;
    FRows.erase(FRows.begin() + std::ptrdiff_t(at));
    FPosValid = false;
  }
  // Lets the pinned record go: one shown only for being pinned leaves the
  // view unless it passes the filter now.
  void Unpin() {
    const std::optional<uint32_t> pin = FPin;
    const bool extra = FPinExtra;
    FPin.reset();
    FPinExtra = false;
    if (!pin || !extra || FView.IsDefault()) return;
    bool keep = false;
    try {
      const std::string record = FTable->ReadRecord(*pin);
      keep = !IsDeleted(record) && Passes(record);
    } catch (const EDBEngineError&) {
    }
    if (!keep) Remove(*pin);
  }

  // The file's times and size, for telling a change by another program.
  struct TStamp {
    int64_t mtime = 0, ctime = 0, size = -1;
    bool operator==(const TStamp&) const = default;
  };
  static int64_t Nanos(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }
  static TStamp StampOf(const struct stat& st) { return TStamp{Nanos(st.st_mtim), Nanos(st.st_ctim), st.st_size}; }
  bool ViewStale(const struct stat& st) const {
    if (StampOf(st) != FViewStamp) return true;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    constexpr int64_t kRacy = 2000000000;  // two seconds
    return Nanos(now) - std::max(FViewStamp.mtime, FViewStamp.ctime) < kRacy;
  }

  // Builds `view` by one scan of the file; the old view stays when it fails.
  void Rebuild(const TRowView& view) {
    // Taken before the scan: a write during it shows at the next poll.
    struct stat st;
    const TStamp stamp = ::stat(FTable->Path().c_str(), &st) == 0 ? StampOf(st) : TStamp{};
    if (view.sortField >= int(FFields.size()) || view.sortField < -1)
      throw EDBEngineError("Field does not exist",
                           {"File: " + FTable->Path(), "Field number: " + std::to_string(view.sortField)});
    std::vector<TTest> tests = Compile(view.filter);
    const TRowView old = FView;
    FView = view;  // ValueOf and Less read the sort field from here
    std::vector<uint32_t> rows;
    try {
      rows = view.sortField >= 0 ? SortedRows(tests) : FilteredRows(tests);
    } catch (...) {
      FView = old;
      throw;
    }
    FTests = std::move(tests);
    FRows = std::move(rows);
    FViewStamp = stamp;
    FPosValid = false;
    std::vector<uint32_t>().swap(FPos);
    // The pinned record keeps its place whether it passes or not.
    if (FPin) {
      FPinExtra = false;
      try {
        const std::string record = FTable->ReadRecord(*FPin);
        if (IsDeleted(record)) {
          FPin.reset();
        } else {
          FPinExtra = !Passes(record);
          if (FPinExtra) Insert(*FPin);
        }
      } catch (const EDBEngineError&) {
        FPin.reset();
      }
    }
  }
  std::vector<uint32_t> FilteredRows(const std::vector<TTest>& tests) const {
    std::vector<uint32_t> rows;
    FTable->ScanRecords(0, FCount, [&](uint32_t rec, std::string_view record) {
      if (!IsDeleted(record) && PassesAll(tests, record)) rows.push_back(rec);
      return true;
    });
    rows.shrink_to_fit();
    return rows;
  }
  // The records that pass `tests`, ordered by FView's sort field: text by
  // SortTexts, numbers, dates and logicals by their value; blanks first
  // ascending, last descending; ties by record number.
  std::vector<uint32_t> SortedRows(const std::vector<TTest>& tests) {
    FCodePoint = CodePointCollation();
    const int f = FView.sortField;
    const bool desc = FView.descending;
    const TFieldKind kind = FFields[size_t(f)].kind;
    const bool textual = kind != TFieldKind::fkNumber && kind != TFieldKind::fkDate && kind != TFieldKind::fkLogical;
    std::vector<uint32_t> nulls;
    std::vector<uint32_t> rows;
    if (textual) {
      TTextSort sort(FCodePoint, desc);
      FTable->ScanRecords(0, FCount, [&](uint32_t rec, std::string_view record) {
        if (IsDeleted(record) || (!tests.empty() && !PassesAll(tests, record))) return true;
        bool null = false;
        const std::string_view text = FieldView(record, f, FScratch, null);
        if (null) {
          nulls.push_back(rec);
          return true;
        }
        try {
          sort.Add(rec, text);
        } catch (const std::length_error&) {
          throw EDBEngineError("Table is too large to sort by this field", {"File: " + FTable->Path()});
        }
        return true;
      });
      std::vector<uint32_t> sorted = sort.Finish();
      rows.reserve(sorted.size() + nulls.size());
      if (!desc) rows.insert(rows.end(), nulls.begin(), nulls.end());
      rows.insert(rows.end(), sorted.begin(), sorted.end());
      if (desc) rows.insert(rows.end(), nulls.begin(), nulls.end());
      return rows;
    }
    struct TEntry {
      double value;
      uint32_t rec;
    };
    std::vector<TEntry> entries;
    entries.reserve(FLive.size());
    FTable->ScanRecords(0, FCount, [&](uint32_t rec, std::string_view record) {
      if (IsDeleted(record) || (!tests.empty() && !PassesAll(tests, record))) return true;
      const TSortValue v = ValueOf(record);
      if (v.null)
        nulls.push_back(rec);
      else
        entries.push_back(TEntry{v.number, rec});
      return true;
    });
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const TEntry& a, const TEntry& b) { return desc ? a.value > b.value : a.value < b.value; });
    rows.reserve(entries.size() + nulls.size());
    if (!desc) rows.insert(rows.end(), nulls.begin(), nulls.end());
    for (const TEntry& e : entries) rows.push_back(e.rec);
    if (desc) rows.insert(rows.end(), nulls.begin(), nulls.end());
    return rows;
  }

  std::unique_ptr<dbf::Table> FTable;
  std::vector<TEngineField> FFields;
  TEngineFeatures FFeatures;
  std::vector<uint32_t> FLive;  // physical index of every record not marked deleted
  uint32_t FCount = 0;          // records the header counted at the last look
  dev_t FDevice = 0;            // the file that was opened, to notice another in its place
  ino_t FInode = 0;
  TStamp FViewStamp;  // the file as the view's last scan found it
  // Records this table holds locked, with their bytes as read under the lock.
  std::vector<std::pair<uint32_t, std::string>> FLockedRecords;
  // The view, when it is not the default one (FLive then is the list).
  TRowView FView;
  std::vector<TTest> FTests;     // its filter, compiled
  std::vector<uint32_t> FRows;   // the records it shows, in its order
  std::vector<uint32_t> FPos;    // sorted: each record's index in FRows, or kNone
  bool FPosValid = false;        // FPos matches FRows
  bool FCodePoint = true;        // text compares by code point (strcmp)
  std::optional<uint32_t> FPin;  // the pinned record
  bool FPinExtra = false;        // shown only for being pinned
  mutable std::string FScratch;  // a field's text when it had to be decoded
  mutable std::string FFolded;   // a field's text folded for matching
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
    std::unique_ptr<dbf::Table> table = dbf::Table::Open(path);
    return std::make_unique<DbfEngineTable>(std::move(table));
  }

 private:
  std::string FFolder;
};

}  // namespace

std::unique_ptr<TEngineDriver> OpenDbfDriver(const std::string& folder) { return std::make_unique<DbfDriver>(folder); }
