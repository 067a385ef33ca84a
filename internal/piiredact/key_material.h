// Private key material in what a command prints, in the forms no frame marks: the private members
// of a JSON Web Key ("d", "p", "q", "dp", "dq", "qi", and "k" of a symmetric one), the text dumps
// of openssl (`openssl pkey -text`, `rsa -text`, `ec -text`: privateExponent, prime1, priv...
// as blocks of hex pairs) and the integers `openssl asn1parse` shows of a private key. A key's
// public half (modulus, pub, "n", "e", "x", "y") is none.
//
//   KeyMaterialRuns("privateExponent:\n    6c:1a:...\n")  -> the label and its block
//   KeyDER(bytes)   // true for PKCS#1, PKCS#8, SEC1, a PKCS#12 store holding a key and OpenSSH's own key format
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace molvek::piiredact {

// The runs of text, as [start, end) byte offsets in text order, that are private key material.
std::vector<std::pair<std::size_t, std::size_t>> KeyMaterialRuns(std::string_view text);

// Whether bytes begin as private key material does: a DER SEQUENCE whose version is 0 or 1 and
// whose next member is what PKCS#1 (an INTEGER), PKCS#8 (a SEQUENCE) or SEC1 (an OCTET STRING)
// puts there, a PKCS#12 store (version 3) naming a key bag, or OpenSSH's "openssh-key-v1". A
// certificate or a public key begins otherwise.
bool KeyDER(std::string_view bytes);

}  // namespace molvek::piiredact
