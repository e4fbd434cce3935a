/*
 * Derives keys from passphrases, seals and opens text with them, and makes the hashes, random
 * strings and base64 text used around that. A new folder gets a random salt, a derived key and a
 * known text sealed with it; later the same derivation runs again, and the key is handed out only
 * if it opens that text. The functions that hash, encrypt, encode or draw random bytes start
 * libsodium first, so callers need no set-up step. Wrong keys and bad input come back as failure
 * values, while a libsodium that cannot start throws.
 */
#include "sync/crypto.h"

#include <sodium.h>

#include <mutex>
#include <stdexcept>

namespace tessarin::sync {

namespace {

// Both strings are part of the stored format: changing either would make check_key reject the
// right passphrase for existing folders.
constexpr std::string_view CHECK_TEXT = "tessarin-sync key check";
constexpr std::string_view CHECK_CONTEXT = "tessarin-sync/keying";
// What a folder's header may ask for at most.
constexpr uint64_t OPSLIMIT_MAX = crypto_pwhash_OPSLIMIT_SENSITIVE;
constexpr uint64_t MEMLIMIT_MAX = crypto_pwhash_MEMLIMIT_SENSITIVE;

// Runs sodium_init once for all threads. If it throws, call_once leaves the flag unset, so the
// next call tries again.
void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    });
}

std::string to_hex(const unsigned char* bytes, size_t n) {
    // sodium_bin2hex also writes a terminating zero, so 8 bytes need 17 characters; pop_back then
    // leaves the 16 digits.
    std::string hex(n * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, n);
    hex.pop_back();
    return hex;
}

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// sodium_memzero is not optimised away as a plain memset before destruction could be. Each copy of
// a key wipes its own bytes.
Key::~Key() { sodium_memzero(bytes_.data(), bytes_.size()); }

// Takes the same time wherever the bytes differ.
bool Key::operator==(const Key& other) const { return sodium_memcmp(bytes_.data(), other.bytes_.data(), SIZE) == 0; }

KdfCost KdfCost::moderate() { return {crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE}; }
KdfCost KdfCost::interactive() { return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE}; }

namespace {

// The same passphrase, salt and cost must give the same key on every device, so the algorithm is
// fixed here rather than left to the library's default.
Result<Key> derive(std::string_view passphrase, std::string_view salt, const KdfCost& cost) {
    ensure_sodium();
    // crypto_pwhash takes the salt as a bare pointer and reads a fixed number of bytes, so a
    // shorter one would be read past its end.
    if (salt.size() != crypto_pwhash_SALTBYTES) return Result<Key>::failure("the folder's salt has the wrong length");
    // Checked before the derivation, which allocates memlimit bytes. Both bounds are inclusive; a
    // default KdfCost, with its zeros, is refused.
    if (cost.opslimit < crypto_pwhash_OPSLIMIT_MIN || cost.opslimit > OPSLIMIT_MAX ||
        cost.memlimit < crypto_pwhash_MEMLIMIT_MIN || cost.memlimit > MEMLIMIT_MAX)
        return Result<Key>::failure("the folder asks for a key derivation outside the accepted limits");
    Key key;
    if (crypto_pwhash(key.bytes().data(), Key::SIZE, passphrase.data(), passphrase.size(), u8(salt), cost.opslimit,
                      size_t(cost.memlimit), crypto_pwhash_ALG_ARGON2ID13) != 0)
        return Result<Key>::failure("not enough memory to derive the key");
    return key;
}

}  // namespace

Result<std::pair<Keying, Key>> new_keying(std::string_view passphrase, KdfCost cost) {
    ensure_sodium();
    if (passphrase.empty()) return Result<std::pair<Keying, Key>>::failure("the passphrase is empty");
    Keying k;
    k.salt.resize(crypto_pwhash_SALTBYTES);
    randombytes_buf(k.salt.data(), k.salt.size());
    k.cost = cost;
    Result<Key> key = derive(passphrase, k.salt, cost);
    if (!key) return Result<std::pair<Keying, Key>>::failure(key.error());
    // Needs the derived key, so it comes last. The salt, cost and check belong together: replacing
    // one alone makes the folder's key unobtainable.
    k.check = seal(*key, CHECK_TEXT, CHECK_CONTEXT);
    return std::pair<Keying, Key>(std::move(k), *key);
}

Status check_key(const Key& key, const Keying& keying) {
    // A check that does not open and one that opens to another text give the same failure, so a
    // damaged check also reads as a wrong passphrase.
    Result<std::string> plain = open_sealed(key, keying.check, CHECK_CONTEXT);
    if (!plain || *plain != CHECK_TEXT) return Status::failure("wrong passphrase for this sync folder");
    return {};
}

Result<Key> derive_key(std::string_view passphrase, const Keying& keying) {
    Result<Key> key = derive(passphrase, keying.salt, keying.cost);
    if (!key) return key;
    // crypto_pwhash yields a key for a wrong passphrase too; only this check tells the two apart.
    if (Status s = check_key(*key, keying); !s) return Result<Key>::failure(s.error());
    return key;
}

std::string seal(const Key& key, std::string_view plain, std::string_view context) {
    ensure_sodium();
    // Laid out as a 24-byte nonce, the ciphertext and a 16-byte tag, so 5 bytes of text become 45.
    std::string out(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // A new nonce for each call, since reusing one under the same key would break the encryption.
    // It is long enough to be drawn at random, and sealing the same text twice gives different
    // results.
    randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &written,
                                               u8(plain), plain.size(), u8(context), context.size(), nullptr, nonce,
                                               key.bytes().data());
    out.resize(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + written);
    return out;
}

Result<std::string> open_sealed(const Key& key, std::string_view sealed, std::string_view context) {
    ensure_sodium();
    constexpr size_t overhead = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES;
    // Keeps the subtraction below from wrapping around. Exactly 40 bytes is valid and opens to an
    // empty text.
    if (sealed.size() < overhead) return Result<std::string>::failure("sealed data too short");
    std::string plain(sealed.size() - overhead, '\0');
    unsigned long long length = 0;
    const auto* nonce = u8(sealed);
    // Succeeds only with the same key and the same context that seal() was given; on failure no
    // text is returned.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr,
                                                   nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                                                   sealed.size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                                                   u8(context), context.size(), nonce, key.bytes().data()) != 0)
        return Result<std::string>::failure("does not open with this key (altered, or another key)");
    plain.resize(length);
    return plain;
}

// 32 hash bytes give 64 lowercase digits, the form fields::version_of demands of a blob. With a
// null key equal bytes get the same name everywhere; with a key the name also depends on the
// folder.
std::string content_name(std::string_view bytes, const Key* key) {
    ensure_sodium();
    unsigned char hash[32];
    crypto_generichash(hash, sizeof hash, u8(bytes), bytes.size(), key ? key->bytes().data() : nullptr,
                       key ? Key::SIZE : 0);
    return to_hex(hash, sizeof hash);
}

std::string checksum(std::string_view text) {
    ensure_sodium();
    unsigned char hash[8];
    crypto_generichash(hash, sizeof hash, u8(text), text.size(), nullptr, 0);
    return to_hex(hash, sizeof hash);
}

// `n` counts random bytes, so the result has twice as many characters.
std::string random_hex(size_t n) {
    ensure_sodium();
    std::string bytes(n, '\0');
    randombytes_buf(bytes.data(), n);
    return to_hex(u8(bytes), n);
}

std::string to_base64(std::string_view bytes) {
    ensure_sodium();
    // The encoded length includes a terminating zero, dropped below: 5 bytes give 8 characters
    // with padding, in a buffer of 9.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), u8(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

std::optional<std::string> from_base64(std::string_view text) {
    ensure_sodium();
    // Room enough for any valid input: 8 characters reserve 9 bytes and decode to at most 6. The
    // real length is set afterwards.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    // No characters are ignored and no end pointer is passed, so line breaks, missing padding or
    // trailing text make the whole input fail. An empty text decodes to an empty string.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

bool same_secret(std::string_view a, std::string_view b) {
    // The sizes must be equal before the comparison, because sodium_memcmp reads the same count
    // from both sides.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tessarin::sync
