/*
 * Installs a seccomp filter that makes the kernel answer setsockopt with a chosen errno for one
 * SOL_SOCKET option and allows other system calls. The filter cannot be taken off again and passes
 * to children, so the caller should be a forked child.
 */
#include "faults/faults.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cstdint>

namespace test {

bool refuse_socket_option(int optname, int err) {
#if defined(__x86_64__)
    const uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    const uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    // A filter reads one 32-bit word of seccomp_data at a time, by its byte offset.
    auto load = [](size_t offset) {
        return sock_filter{BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(offset)};
    };
    // Jumps over the next instruction (the allow) when the value matches.
    auto unless = [](uint32_t value) { return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 1, 0, value}; };
    const sock_filter allow{BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW};
    // One check a row.
    // clang-format off
    sock_filter filter[] = {
        load(offsetof(seccomp_data, arch)),    unless(arch),                           allow,
        load(offsetof(seccomp_data, nr)),      unless(__NR_setsockopt),                allow,
        load(offsetof(seccomp_data, args[1])), unless(SOL_SOCKET),                     allow,
        load(offsetof(seccomp_data, args[2])), unless(static_cast<uint32_t>(optname)), allow,
        {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA)},
    };
    // clang-format on
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs the kernel refuses a filter from a process that lacks CAP_SYS_ADMIN, so
    // this call comes first.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace test
