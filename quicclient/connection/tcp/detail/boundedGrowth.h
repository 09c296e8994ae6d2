#pragma once

// Growing a buffer that must never pass a cap. The standard string doubles
// its storage, so a body that stops at a 64 MiB cap could hold a 128 MiB
// block, and the old block beside it while the bytes are copied. Here the
// storage still doubles (few copies for any size), but never past the cap,
// and the step to the cap starts from at most half of it: a buffer that
// reaches the cap has held at most one and a half caps at once.

#include <cstddef>
#include <string>

namespace quicclient::client::detail {

// Makes room for at least `needed` bytes in `buffer` (needed <= cap), growing
// its storage to twice what it was or to `needed`, whichever is more, but
// never past `cap` (to `cap` itself once twice is above half of it).
void growWithin(std::string& buffer, std::size_t needed, std::size_t cap);

// Appends `len` bytes unless that would take `buffer` past `cap`: false then,
// with `buffer` as it was.
bool appendWithin(std::string& buffer, const char* data, std::size_t len, std::size_t cap);

} // namespace quicclient::client::detail
