// One owner of a descriptor, for the tool and its tests alike.
#pragma once

namespace dgram {

// Owns one descriptor and closes it; -1 owns nothing.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const noexcept { return fd_; }
    // Gives the descriptor up without closing it.
    int release() noexcept;

private:
    int fd_;
};

}  // namespace dgram
