#pragma once

// The borrow flag: every instance guards its native value against conflicting access, which
// under the interpreter lock can only come from re-entry (Python code run inside an operation
// touching the same object). Readers take it shared, writers exclusive; both are returned when
// the guard object goes out of scope.
//
//   SharedBorrow reading(flag);      // throws RuntimeError "Already mutably borrowed"
//   ExclusiveBorrow writing(flag);   // throws RuntimeError "Already borrowed"
//
// Entry points normally get these through instance.hpp (Shared<T>, Exclusive<T>).

#include <cstdint>

namespace tolsa::py {

class BorrowFlag {
public:
    [[nodiscard]] bool is_free() const noexcept { return state_ == 0; }
    [[nodiscard]] bool try_share() noexcept {
        if (state_ < 0) {
            return false;
        }
        ++state_;
        return true;
    }
    [[nodiscard]] bool try_take_exclusive() noexcept {
        if (state_ != 0) {
            return false;
        }
        state_ = exclusive;
        return true;
    }
    void release_shared() noexcept { --state_; }
    void release_exclusive() noexcept { state_ = 0; }

private:
    static constexpr std::int64_t exclusive = -1;
    // 0 free, -1 exclusive, n > 0 shared by n borrowers.
    std::int64_t state_ = 0;
};

// Throw the borrow refusals (RuntimeError).
[[noreturn]] void throw_already_mutably_borrowed();
[[noreturn]] void throw_already_borrowed();

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag) : flag_(flag) {
        if (!flag_.try_share()) {
            throw_already_mutably_borrowed();
        }
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    ~SharedBorrow() { flag_.release_shared(); }

private:
    BorrowFlag& flag_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
        if (!flag_.try_take_exclusive()) {
            throw_already_borrowed();
        }
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow() { flag_.release_exclusive(); }

private:
    BorrowFlag& flag_;
};

}  // namespace tolsa::py
