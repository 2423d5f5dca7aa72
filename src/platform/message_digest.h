#pragma once
// SHA-2 implementations fetched from OpenSSL's providers once per process.
// Given EVP_sha256(), every EVP_DigestInit_ex looks the implementation up
// again, and threads that start hashing at the same moment each build that
// lookup in full; a fetched one is used as it is.

#include <openssl/types.h>

namespace tessary::digests {

const EVP_MD* Sha256();
const EVP_MD* Sha512();

}  // namespace tessary::digests
