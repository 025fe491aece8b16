/*
 * Hashes through the Windows CNG service and spells the digest as hex text. Once the provider is
 * open, a failure is carried in status past the remaining steps, so both handles are released
 * before HashError builds the exception.
 */
#include "platform/Sha256.h"

#include "platform/Error.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

namespace {

EError HashError(NTSTATUS status)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    return EError(std::string("SHA-256: the hash could not be computed (status ") + code + ")");
}

}  // namespace

std::string Sha256Hex(const std::uint8_t* data, std::size_t size)
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    // A negative NTSTATUS is a failure; nothing is open yet, so this one can throw at once.
    if (status < 0)
        throw HashError(status);
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[32];
    status = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
    // The hashed length is a ULONG: larger inputs go in parts.
    for (std::size_t done = 0; status >= 0 && done < size;) {
        // At most 1 GiB a turn, so the cast cannot truncate: 2.5 GiB goes as 1, 1 and 0.5. Empty
        // input skips the loop and is still finished.
        const ULONG part = static_cast<ULONG>(std::min<std::size_t>(size - done, 1u << 30));
        status = BCryptHashData(hash, const_cast<PUCHAR>(data + done), part, 0);
        done += part;
    }
    if (status >= 0)
        status = BCryptFinishHash(hash, digest, sizeof digest, 0);
    // Null when the create failed; the hash goes before its provider.
    if (hash)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (status < 0)
        throw HashError(status);

    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * sizeof digest);
    for (const unsigned char byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}
