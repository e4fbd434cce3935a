#pragma once

// Encryption of the folder with a passphrase: Argon2id turns the passphrase
// and the folder's salt into a key; every record, snapshot and acknowledgement
// is sealed with XChaCha20-Poly1305 and every content file is named by a keyed
// hash, so the folder shows only sizes, times and device ids. Without a
// passphrase, names are plain hashes and checksums guard against torn copies.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contract/result.h"

namespace tessarin::sync {

// 32 bytes, wiped when destroyed.
class Key {
public:
    static constexpr size_t SIZE = 32;
    Key() = default;
    explicit Key(const std::array<unsigned char, SIZE>& bytes) : bytes_(bytes) {}
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;
    ~Key();
    const std::array<unsigned char, SIZE>& bytes() const { return bytes_; }
    std::array<unsigned char, SIZE>& bytes() { return bytes_; }
    bool operator==(const Key& other) const;

private:
    std::array<unsigned char, SIZE> bytes_{};
};

// How hard the key derivation is; the folder records what it used.
struct KdfCost {
    uint64_t opslimit = 0;
    uint64_t memlimit = 0;  // bytes
    static KdfCost moderate();     // about a second and 256 MiB
    static KdfCost interactive();  // for tests: 64 MiB
};

// The encryption part of the folder's header (docs/sync-format.md).
struct Keying {
    std::string salt;  // 16 bytes
    KdfCost cost;
    std::string check;  // a known text sealed with the key: tells a wrong passphrase
};

// A new salt and check for `key` (derived from the passphrase with that salt).
Result<std::pair<Keying, Key>> new_keying(std::string_view passphrase, KdfCost cost);
// The key, or "wrong passphrase" when the check does not open with it.
// Limits beyond what a real folder uses are refused (a hostile header must not
// make us allocate gigabytes).
Result<Key> derive_key(std::string_view passphrase, const Keying& keying);
Status check_key(const Key& key, const Keying& keying);

// Sealed text: nonce and ciphertext with its tag. `context` (which file and
// line) is authenticated too, so a sealed line moved elsewhere fails to open.
std::string seal(const Key& key, std::string_view plain, std::string_view context);
Result<std::string> open_sealed(const Key& key, std::string_view sealed, std::string_view context);

// A content file's name: BLAKE2b-256 of the bytes in hexadecimal, keyed with
// the folder's key when there is one.
std::string content_name(std::string_view bytes, const Key* key);
// 16 hexadecimal digits of BLAKE2b over the text, for torn-line detection.
std::string checksum(std::string_view text);

std::string random_hex(size_t bytes);
std::string to_base64(std::string_view bytes);
std::optional<std::string> from_base64(std::string_view text);
// Compares without leaking where the first difference is.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace tessarin::sync
