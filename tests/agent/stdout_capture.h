#pragma once

// Collects what the code under test writes to standard output or error.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tessarin::testing {

class StdoutCapture {
public:
    explicit StdoutCapture(int target = STDOUT_FILENO) : target_(target) {
        char tmpl[] = "/tmp/tessarin-stdout.XXXXXX";
        fd_ = ::mkstemp(tmpl);
        path_ = tmpl;
        std::fflush(nullptr);
        saved_ = ::dup(target_);
        ::dup2(fd_, target_);
    }
    ~StdoutCapture() {
        restore();
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    // Everything written so far; the stream goes back to normal.
    std::string take() {
        restore();
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(nullptr);
        ::dup2(saved_, target_);
        ::close(saved_);
        saved_ = -1;
    }

    int target_;
    std::string path_;
    int fd_ = -1;
    int saved_ = -1;
};

}  // namespace tessarin::testing
