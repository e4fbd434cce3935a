// Where the database lives, from the environment: XDG_DATA_HOME when it is an
// absolute path, else HOME, else the account's home folder from the password
// database; never the current folder.

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "backend/service.h"

namespace {

struct Env {
    const char* name;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::string expected_base;  // "" stands for the account's home folder
};

void PrintTo(const Env& env, std::ostream* out) { *out << env.name; }

class DataFolder : public ::testing::TestWithParam<Env> {};

void set(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

TEST_P(DataFolder, FollowsTheEnvironment) {
    const Env& env = GetParam();
    set("XDG_DATA_HOME", env.xdg_data_home);
    set("HOME", env.home);
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    const std::string base = env.expected_base.empty() ? std::string(account->pw_dir) + "/.local/share" : env.expected_base;
    EXPECT_EQ(tessarin::backend::default_db_path(), base + "/tessarin/tessarin.db");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataFolder,
    ::testing::Values(Env{"Xdg", "/data/xdg", "/home/someone", "/data/xdg"},
                      Env{"Home", std::nullopt, "/home/someone", "/home/someone/.local/share"},
                      Env{"RelativeXdgIgnored", "relative/xdg", "/home/someone", "/home/someone/.local/share"},
                      Env{"NoHome", std::nullopt, std::nullopt, ""},
                      Env{"EmptyHome", std::nullopt, "", ""},
                      Env{"EmptyXdgNoHome", "", std::nullopt, ""}),
    [](const ::testing::TestParamInfo<Env>& info) { return std::string(info.param.name); });

}  // namespace
