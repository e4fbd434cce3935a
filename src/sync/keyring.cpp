/*
 * Saves, loads and removes a sync folder's key as base64 text, in the Secret Service through
 * libsecret or in a file. save_key tries the keyring first and falls back to the file, load_key
 * looks in the same order, and forget_key clears both. The folder id picks the keyring entry and,
 * together with the options, the file path, so the calls for one folder must agree on them.
 */
#include "sync/keyring.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tessarin::sync {

namespace {

const SecretSchema* key_schema() {
    // The schema name and the folder attribute together pick out an entry, so changing either
    // would leave keys already stored unfindable.
    static const SecretSchema schema = {
        "io.github.tessarin.Tessarin.SyncKey",
        SECRET_SCHEMA_NONE,
        {{"folder", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

std::string config_dir(const KeyStoreOptions& o) {
    if (!o.config_dir.empty()) return o.config_dir;
    // A relative or empty XDG_CONFIG_HOME is passed over and HOME is tried next.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/tessarin";
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        // Without HOME the account database supplies the home directory. getpwuid returns storage
        // it may reuse, so the text is copied into a string before this function returns.
        const passwd* account = ::getpwuid(::getuid());
        home = account && account->pw_dir && *account->pw_dir ? account->pw_dir : "/";
    }
    return std::string(home) + "/.config/tessarin";
}

std::string encode_key(const Key& key) {
    return to_base64(std::string_view(reinterpret_cast<const char*>(key.bytes().data()), Key::SIZE));
}

// Strips the line feed that save_key adds to the file. The length check comes before memcpy, which
// copies exactly Key::SIZE bytes.
std::optional<Key> decode_key(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::optional<std::string> raw = from_base64(text);
    if (!raw || raw->size() != Key::SIZE) return std::nullopt;
    Key key;
    std::memcpy(key.bytes().data(), raw->data(), Key::SIZE);
    return key;
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string key_file_path(const std::string& folder_id, const KeyStoreOptions& options) {
    return config_dir(options) + "/sync-key-" + folder_id;
}

Status write_private_file(const std::string& path, std::string_view bytes) {
    const std::filesystem::path target(path);
    const std::filesystem::path dir = target.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Status::failure("cannot create " + dir.string() + ": " + ec.message());
    // create_directories leaves the mode of an existing directory alone, so the mode is set here
    // in both cases.
    if (::chmod(dir.c_str(), 0700) != 0) return Status::failure(errno_text("cannot make " + dir.string() + " private"));
    // The temporary file lies beside the target because rename works only within one file system.
    const std::string temp = path + ".tmp-" + random_hex(8);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Status::failure(errno_text("cannot create " + temp));
    size_t done = 0;
    // write may take only part of the bytes, so the loop goes on from what was accepted. Any
    // shortfall shows up as done being less than the full size.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    // Syncing before the rename keeps a crash from leaving the final name on a file whose bytes
    // never reached the disk.
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        Status s = Status::failure(errno_text("cannot write " + path));
        ::unlink(temp.c_str());
        return s;
    }
    return {};
}

Result<KeyPlace> save_key(const std::string& folder_id, const Key& key, const KeyStoreOptions& options) {
    const std::string encoded = encode_key(key);
    if (options.use_keyring) {
        GError* error = nullptr;
        const std::string label = "Tessarin sync key (" + folder_id + ")";
        if (secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), encoded.c_str(), nullptr,
                                       &error, "folder", folder_id.c_str(), nullptr)) {
            // A stale file copy must not outlive the key it stood in for.
            ::unlink(key_file_path(folder_id, options).c_str());
            return KeyPlace::keyring;
        }
        // A keyring failure is not returned to the caller: the key goes to the file instead, and
        // the KeyPlace result tells which place took it.
        if (error) g_error_free(error);
    }
    if (Status s = write_private_file(key_file_path(folder_id, options), encoded + "\n"); !s)
        return Result<KeyPlace>::failure(s.error());
    return KeyPlace::file;
}

Result<std::optional<Key>> load_key(const std::string& folder_id, const KeyStoreOptions& options) {
    if (options.use_keyring) {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &error, "folder", folder_id.c_str(), nullptr);
        // A keyring that fails or does not answer is treated like one without an entry, so the
        // file is still tried.
        if (error) g_error_free(error);
        if (secret) {
            std::optional<Key> key = decode_key(secret);
            secret_password_free(secret);
            // A keyring entry that does not decode ends the search here; the file is not consulted
            // in its place.
            if (!key) return Result<std::optional<Key>>::failure("the keyring's sync key for this folder is damaged");
            return std::optional<Key>(*key);
        }
    }
    const std::string path = key_file_path(folder_id, options);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file means that there is no key. Other failures, such as a symbolic link
        // refused by O_NOFOLLOW, are reported as errors.
        if (errno == ENOENT) return std::optional<Key>();
        return Result<std::optional<Key>>::failure(errno_text("cannot read " + path));
    }
    struct stat st {};
    std::string text(256, '\0');
    // fstat looks at the opened descriptor, so the owner and mode checked below belong to the very
    // file that was read. If it fails, n is -1 and the checks are not reached.
    ssize_t n = ::fstat(fd, &st) == 0 ? ::read(fd, text.data(), text.size()) : -1;
    ::close(fd);
    if (n < 0) return Result<std::optional<Key>>::failure(errno_text("cannot read " + path));
    // The mask 077 picks the group and other bits: mode 0640 leaves 040 and is refused, mode 0600
    // leaves 0 and passes.
    if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return Result<std::optional<Key>>::failure(path + " is not private to this user; not used");
    text.resize(size_t(n));
    std::optional<Key> key = decode_key(text);
    if (!key) return Result<std::optional<Key>>::failure(path + " does not hold a key");
    return std::optional<Key>(*key);
}

Status forget_key(const std::string& folder_id, const KeyStoreOptions& options) {
    if (options.use_keyring) {
        GError* error = nullptr;
        secret_password_clear_sync(key_schema(), nullptr, &error, "folder", folder_id.c_str(), nullptr);
        if (error) g_error_free(error);
    }
    const std::string path = key_file_path(folder_id, options);
    // A file that is already gone counts as removed, so calling this twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Status::failure(errno_text("cannot remove " + path));
    return {};
}

}  // namespace tessarin::sync
