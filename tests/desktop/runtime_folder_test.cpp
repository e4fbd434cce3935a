// The runtime folder: where it is, and what another account may have made in
// its place first.

#include "desktop/runtime_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tessarin::desktop {
namespace {

class RuntimeFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tessarin-runtime-test.XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        base_ = tmpl;
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    }
    void TearDown() override {
        if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(base_);
    }
    static mode_t mode_of(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    std::string base_;
    std::optional<std::string> saved_;
};

TEST_F(RuntimeFolder, MadePrivateUnderTheSessionsFolder) {
    ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
    std::string error;
    EXPECT_EQ(runtime_folder(&error), base_ + "/tessarin") << error;
    EXPECT_EQ(mode_of(base_ + "/tessarin"), 0700u);
    // Ours but open to others: whatever is in it may have been replaced.
    ASSERT_EQ(::chmod((base_ + "/tessarin").c_str(), 0755), 0);
    EXPECT_EQ(runtime_folder(&error), "");
    EXPECT_EQ(error, base_ + "/tessarin is not a private folder of this user");
}

TEST_F(RuntimeFolder, WithoutTheSessionsFolderOneOfOurOwnInTmp) {
    ::unsetenv("XDG_RUNTIME_DIR");
    std::string error;
    const std::string expected = "/tmp/tessarin-" + std::to_string(::geteuid());
    EXPECT_EQ(runtime_folder(&error), expected) << error;
    EXPECT_EQ(mode_of(expected), 0700u);
}

TEST_F(RuntimeFolder, RefusesWhatAnotherAccountMadeFirst) {
    const std::string path = base_ + "/planted";
    std::string error;
    // A link to a folder elsewhere.
    ASSERT_EQ(::mkdir((base_ + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((base_ + "/elsewhere").c_str(), path.c_str()), 0);
    EXPECT_FALSE(private_folder(path, &error));
    EXPECT_NE(error.find("is not a private folder of this user"), std::string::npos) << error;
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // A plain file.
    ASSERT_TRUE(std::ofstream(path).good());
    EXPECT_FALSE(private_folder(path, &error));
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // Another account's folder, open to all: left as it is.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(private_folder(path, &error));
        EXPECT_EQ(mode_of(path), 0777u);
    }
}

}  // namespace
}  // namespace tessarin::desktop
