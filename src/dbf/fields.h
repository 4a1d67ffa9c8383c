#pragma once
// Fields of a record: the field list of the header, and each type's bytes to
// and from the text the user sees.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/dbf.h"

namespace dbf {

class TextCodec;
class MemoFile;

// dBASE 7 (its own header and field layout, sortable binary numbers).
bool IsDbase7(uint8_t version);
// Visual FoxPro and FoxPro 2 (.fpt memos, hidden system fields).
bool IsFoxPro(uint8_t version);

// The field descriptors of a header (`head`: the whole header) of a table
// of that version and record length. Throws when they are damaged.
std::vector<FieldInfo> ParseFields(const std::vector<uint8_t>& head, uint8_t version, int recordLength,
                                   const std::string& path);

// What a field's bytes are read and written with.
struct FieldContext {
  const std::string& path;  // named in errors
  uint8_t version;
  const TextCodec& text;
  const MemoFile& memo;
};

// A field's stored bytes (`raw`, the field's width) as the user sees them.
std::string DecodeField(std::string_view raw, const FieldInfo& f, const FieldContext& c);
// The block a memo field's bytes point to (4-byte binary or 10 digits); 0 for
// none or for bytes that are not a block number.
uint32_t MemoBlock(std::string_view raw, const FieldInfo& f);
// True when the field's bytes hold no value.
bool FieldRawIsNull(std::string_view raw, const FieldInfo& f, uint8_t version);
// UTF-8 text to the field's bytes (exactly its width). Throws for a value the
// field cannot take.
std::string EncodeField(std::string_view text, const FieldInfo& f, const FieldContext& c);

}  // namespace dbf
