// Key material in the containers programs keep it in besides a PEM's text: DER (PKCS#1, PKCS#8,
// SEC1, an encrypted PKCS#8), a PKCS#12 (PFX) file, a JWK with its private members, base64 of
// any of these or of a PEM (a whole file, or a value: a Kubernetes Secret's `tls.key:`, a CI
// variable), and the members of gzip, bzip2, xz, tar and zip files, opened to a bound and past it
// judged by their names.
//
//   KeyInContainer(der_bytes)             // true for `openssl pkey -outform DER`'s output
//   HoldsEncodedKey("tls.key: LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0t...")  // true
#pragma once

#include <sys/stat.h>

#include <string_view>

namespace molvek::tools {

// Whether the bytes, a file's from its start, are a container holding a private key: DER, a
// PFX, or an archive or compressed file one of whose members holds one (HoldsPrivateKey of its
// text, or a container again, a few levels deep).
bool KeyInContainer(std::string_view bytes);

// Whether the bytes begin as a container KeyInContainer opens: what a file's first bytes tell
// before the rest of it is read.
bool LooksLikeKeyContainer(std::string_view head);

// The same for an open regular file of status st, read from its start without moving its
// offset: an archive is read through to a bound, past it its members are judged by name.
bool FileKeyInContainer(int fd, const struct stat& st);

// Whether a text holds key material written in it in another form than a PEM's: a JWK with
// private members, or a base64 run (at a line's start or a value's) that decodes to a PEM
// private key, a DER key, a PFX, a JWK or an archive holding one.
bool HoldsEncodedKey(std::string_view text);

// Whether a member's name is a key's by name alone: what an archive member past the bound is
// judged by (id_rsa, server.key, cert.p12).
bool KeyFileName(std::string_view name);

}  // namespace molvek::tools
