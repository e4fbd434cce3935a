#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tessarin {

// An expected failure as a value: either a T or the failure's own description,
// which callers print as {e}.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    static Result failure(std::string description) { return Result(Error{std::move(description)}); }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }

    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

private:
    struct Error { std::string text; };
    explicit Result(Error e) : error_(std::move(e.text)) {}

    std::optional<T> value_;
    std::string error_;
};

// Success or a failure description, for operations without a value.
class Status {
public:
    Status() = default;
    static Status failure(std::string description) { Status s; s.error_ = std::move(description); s.failed_ = true; return s; }
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    bool failed_ = false;
};

}  // namespace tessarin
