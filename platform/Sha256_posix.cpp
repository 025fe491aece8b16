/*
 * Hashes the whole input through OpenSSL's EVP interface, then spells the digest as hex text.
 */
#include "platform/Sha256.h"

#include "platform/Error.h"

#include <openssl/evp.h>

#include <memory>

std::string Sha256Hex(const std::uint8_t* data, std::size_t size)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The chain stops at the first failure, so a null context is never used; the unique_ptr frees
    // the context on the throw too.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), data, size) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length != 32)
        throw EError("SHA-256: the hash could not be computed");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: 0xA7 gives "a7".
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}
