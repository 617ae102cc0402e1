#pragma once

namespace kovra {

// A failed system call or a failure the package detects itself: a code (an
// errno value, a resolver code, or -1) and a text of at most 254 characters.
// A plain value: it owns no memory and is copied field by field.
class ErrnoError {
public:
    static constexpr int textSize = 256;

    ErrnoError() = default;
    explicit ErrnoError(long code) { setFromErrno(code); }

    // The code, and for a non-zero code the prefix ("poll(): ") followed by
    // the system's description of it.
    long setFromErrno(long code, const char* prefix = nullptr);
    // Callers pass -1 as the code.
    long setMessage(const char* message, long code);
    void clear();

    bool failed() const { return code_ != 0; }
    long code() const { return code_; }
    const char* message() const { return text_; }

    // Sets the thread's errno to 0 and clears the record when one is given.
    static void reset(ErrnoError* error = nullptr);

private:
    long code_ = 0;
    char text_[textSize] = {};
};

}  // namespace kovra
