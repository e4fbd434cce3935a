// The key in a real Secret Service: gnome-keyring on a private session bus,
// its login keyring unlocked with a throwaway password.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/child.h"
#include "sync/keyring.h"

namespace tessarin::sync {
namespace {

namespace fs = std::filesystem;
using tessarin::testing::Child;
using tessarin::testing::SessionBus;
using tessarin::testing::TempDir;

// Points HOME and the XDG folders at `home` while it lives.
class PrivateHome {
public:
    explicit PrivateHome(const std::string& home) {
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
            // The value is copied, because the setenv calls below may invalidate the pointer. An
            // unset variable is kept as nullopt, apart from one set to an empty text, so that the
            // destructor can unset it again.
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    }
    ~PrivateHome() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SyncKeyring, TheKeyGoesToTheSecretServiceWhenOneAnswers) {
    TempDir home;
    // Set before the bus and the daemon start, since they inherit the environment. Locals go in
    // reverse order, so the daemon's object is destroyed first, then the bus, and the old
    // environment returns before the folder's object goes.
    PrivateHome env(home.file(""));
    SessionBus bus;
    std::ofstream(home.file("password")) << "throwaway";
    // The password comes in on standard input. With exec the daemon takes the shell's place, so
    // Child holds the daemon's own process and not a shell around it.
    Child keyring({"sh", "-c",
                   "exec gnome-keyring-daemon --foreground --unlock --components=secrets < " + home.file("password")});
    // The daemon takes its bus name some time after it starts; saving before that could fall back
    // to the file.
    ASSERT_TRUE(tessarin::testing::wait_until([] { return SessionBus::has_owner("org.freedesktop.secrets"); }))
        << "gnome-keyring-daemon did not start (scripts/install-deps installs it)";

    std::array<unsigned char, Key::SIZE> bytes{};
    bytes.fill(0x5a);
    const Key key(bytes);
    const std::string folder_id(32, 'k');
    KeyStoreOptions options;  // the keyring first, $XDG_CONFIG_HOME/tessarin otherwise
    auto place = save_key(folder_id, key, options);
    ASSERT_TRUE(place.ok()) << place.error();
    EXPECT_EQ(*place, KeyPlace::keyring);
    // The key must be in one place only: a file beside the keyring would be a second copy to
    // forget.
    EXPECT_FALSE(fs::exists(key_file_path(folder_id, options)));
    auto loaded = load_key(folder_id, options);
    ASSERT_TRUE(loaded.ok() && *loaded) << (loaded.ok() ? "none" : loaded.error());
    EXPECT_TRUE(**loaded == key);
    ASSERT_TRUE(forget_key(folder_id, options).ok());
    auto gone = load_key(folder_id, options);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace tessarin::sync
