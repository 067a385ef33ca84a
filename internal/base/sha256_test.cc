/*
 * Hashes known texts with Sha256 and compares each digest, as lowercase hex, with its published
 * value.
 */
#include "internal/base/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/ids.h"

namespace molvek::base {
namespace {

std::string Hex(const Sha256Digest& d) {
  // The size is passed along because a digest may hold zero bytes, which would end a C string
  // early.
  return HexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The standard's vectors, and a text longer than a block.
TEST(Sha256Test, KnownDigests) {
  // The 56-byte row spills into a second block: 56 bytes plus at least 9 of padding exceed 64.
  const struct {
    std::string text;
    std::string_view hex;
  } rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // A failure is labelled by the text's length, 1000000 for the last row, rather than by the text
  // itself.
  for (const auto& row : rows) EXPECT_EQ(Hex(Sha256(row.text)), row.hex) << row.text.size();
}

}  // namespace
}  // namespace molvek::base
