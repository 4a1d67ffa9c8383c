#pragma once
// What the engines behind data/engine.h share in making their row keys: a
// number stored as four bytes, most significant first (a dBASE record
// number; the length of each part of a server's primary key).

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "data/engine.h"

// Appends `n` to `key` as four bytes.
inline void AppendKeyNumber(TRowKey& key, uint32_t n) {
  uint8_t b[4];
  bytes::StoreBe32(b, n);
  key.append(reinterpret_cast<const char*>(b), sizeof b);
}

// The number stored at `at` of `key`, whose four bytes the caller checked
// are there.
inline uint32_t KeyNumberAt(const TRowKey& key, size_t at) {
  return bytes::LoadBe32(reinterpret_cast<const uint8_t*>(key.data() + at));
}
