// Identifiers from the cryptographic random source.
//
//   NewID("run", 16)    "run-9f86d081884c7d65"
//   NewID("chat", 24)   "chat-2c26b46b68ffc68ff99b453c"
//   NewUUIDv4()         "3f2b7a8e-0c1d-4e5f-9a6b-7c8d9e0f1a2b"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace molvek::base {

// n bytes from OpenSSL's RAND_bytes (the kernel's getrandom when OpenSSL fails).
Result<std::string> RandomBytes(std::size_t n);

// Lower-case hexadecimal of bytes.
std::string HexLower(std::string_view bytes);
// The same digits into out, which has room for twice the bytes.
void HexLowerInto(char* out, std::string_view bytes);

// The 64-bit FNV-1a digest of bytes as 16 lower-case hexadecimal digits: a stable name for a
// file kept for a key that cannot name one itself.
std::string Fnv1a64Hex(std::string_view bytes);

// prefix, "-" and hex_digits lower-case hexadecimal digits of random bytes; when no random
// bytes can be had, the decimal Unix time in nanoseconds in place of the digits.
std::string NewID(std::string_view prefix, std::size_t hex_digits);

// A random version-4 UUID, 8-4-4-4-12 lower-case hexadecimal digits. Never fails: without the
// random source it falls back to a time-seeded generator (unique, not unpredictable).
std::string NewUUIDv4();

}  // namespace molvek::base
