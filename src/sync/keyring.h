#pragma once

// Where this machine keeps a sync folder's key (the derived key, never the
// passphrase): the Secret Service keyring when one answers, else a file only
// our user can read under $XDG_CONFIG_HOME/tessarin/. Keyring calls can block
// for as long as an unlock prompt stays open: callers run them off the
// interface thread.

#include <optional>
#include <string>
#include <string_view>

#include "contract/result.h"
#include "sync/crypto.h"

namespace tessarin::sync {

struct KeyStoreOptions {
    bool use_keyring = true;
    std::string config_dir;  // empty: $XDG_CONFIG_HOME/tessarin, or ~/.config/tessarin
};

enum class KeyPlace { keyring, file };

Result<KeyPlace> save_key(const std::string& folder_id, const Key& key, const KeyStoreOptions& options = {});
// nullopt when neither place holds a key for this folder.
Result<std::optional<Key>> load_key(const std::string& folder_id, const KeyStoreOptions& options = {});
// Removes the key from both places.
Status forget_key(const std::string& folder_id, const KeyStoreOptions& options = {});

// The file a key falls back to.
std::string key_file_path(const std::string& folder_id, const KeyStoreOptions& options = {});

// Replaces `path` with `bytes`, readable by our user alone: the folder is made
// 0700 when missing, the file is created 0600 with O_CREAT|O_EXCL|O_NOFOLLOW
// under a temporary name, synced and renamed into place. A stand-in for the
// shared private-file helper; callers need nothing else from it.
Status write_private_file(const std::string& path, std::string_view bytes);

}  // namespace tessarin::sync
