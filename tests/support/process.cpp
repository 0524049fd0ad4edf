/*
 * Runs code and programs under test and gathers their results: in this process with its streams
 * redirected, in a forked child, in threads, or as a spawned program. Output goes to unnamed files
 * rather than pipes, so a program that writes a lot never blocks on a slow reader, and read_all
 * can look at it while the program runs. A Process owns its child until finish() reaps it, or else
 * the destructor kills it. The waiting functions poll, most of them by reading the child's state
 * from /proc.
 */
#include "support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace test {

namespace {

// A process ended by a signal has no exit code and gives -1; its signal is reported separately in
// Finished.
int exit_code_of(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

}  // namespace

Output capture(const std::function<void()>& fn) {
    Fd out = anonymous_file();
    Fd err = anonymous_file();
    // Text already buffered belongs to the real streams and must leave before they are redirected.
    fflush(stdout);
    fflush(stderr);
    Fd saved_out(dup(STDOUT_FILENO));
    Fd saved_err(dup(STDERR_FILENO));
    dup2(out.get(), STDOUT_FILENO);
    dup2(err.get(), STDERR_FILENO);
    fn();
    // Flushed while the descriptors still point at the files; after the restore, fn's buffered
    // text would go to the real streams.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out.get(), STDOUT_FILENO);
    dup2(saved_err.get(), STDERR_FILENO);
    return {read_all(out.get()), read_all(err.get())};
}

Call record(const std::function<int()>& fn) {
    Call call;
    const Output output = capture([&] {
        // Cleared just before fn and read just after it, inside the capture, so that neither an
        // older error nor the flushes and dup2 calls around it show up as fn's. A call that leaves
        // errno alone records 0.
        errno = 0;
        call.result = fn();
        call.error = errno;
    });
    call.out = output.out;
    call.err = output.err;
    return call;
}

void PrintTo(const Call& call, std::ostream* os) {
    *os << "result " << call.result << ", errno " << (call.error == 0 ? "0" : strerrorname_np(call.error))
        << ", stdout \"" << call.out << "\", stderr \"" << call.err << "\"";
}

::testing::AssertionResult fails_with(const Call& call, int error) {
    if (call.result == -1 && call.error == error) return ::testing::AssertionSuccess();
    std::ostringstream what;
    PrintTo(call, &what);
    return ::testing::AssertionFailure() << "does not fail with " << strerrorname_np(error) << ": " << what.str();
}

Finished in_child(const std::function<int()>& fn) {
    Fd out = anonymous_file();
    Fd err = anonymous_file();
    // The child inherits a copy of the stdio buffers; unflushed text would appear a second time,
    // in the child's captured output.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out.get(), STDOUT_FILENO);
        dup2(err.get(), STDERR_FILENO);
        const int code = fn();
        fflush(stdout);
        fflush(stderr);
        // _exit skips the exit handlers and static destructors copied from the test runner, and
        // stdio's own flush with them, hence the two calls above. The parent sees only the low 8
        // bits of code: 256 arrives as 0.
        _exit(code);
    }
    int status = 0;
    // A signal handled by the parent can interrupt the wait, which is then repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {
        exit_code_of(status), {read_all(out.get()), read_all(err.get())}, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// Calls fn with 0 to threads - 1, each in its own thread, and returns once all have ended, so fn
// may refer to the caller's locals.
void in_threads(int threads, const std::function<void(int)>& fn) {
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) pool.emplace_back(fn, i);
    for (std::thread& t : pool) t.join();
}

Process::Process(const std::vector<std::string>& argv, const std::string& input)
    : out_(anonymous_file()), err_(anonymous_file()) {
    Fd in = anonymous_file();
    if (write(in.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error("cannot write the input");
    // The program shares this file's offset, which the write left at the end; without the rewind
    // it would read end of file at once.
    lseek(in.get(), 0, SEEK_SET);
    start(argv, in.get(), out_.get(), err_.get());
}

Process::Process(const std::vector<std::string>& argv, Piped) : out_(anonymous_file()), err_(anonymous_file()) {
    int ends[2];
    // Close-on-exec keeps the program from inheriting a writing end of its own, which would hold
    // off end of file on its input. The dup2 onto standard input makes a copy without that flag.
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Closed in this process when the constructor ends, which leaves the program with the reading
    // end.
    Fd read_end(ends[0]);
    in_ = Fd(ends[1]);
    start(argv, read_end.get(), out_.get(), err_.get());
}

// Collects standard error alone; standard output goes to the caller's descriptor.
Process::Process(const std::vector<std::string>& argv, Streams streams) : err_(anonymous_file()) {
    start(argv, streams.in, streams.out, err_.get());
}

Process::Process(const std::vector<std::string>& argv, AllStreams streams) {
    start(argv, streams.in, streams.out, streams.err);
}

void Process::write_input(const std::string& text) const {
    if (write(in_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write to the program's input");
}

// Spawns argv[0] as a path, with no search through PATH, so argv must hold at least the program.
// The argument pointers refer to the strings in argv, which outlive the call.
void Process::start(const std::vector<std::string>& argv, int in, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error as a number, and zero means success.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Process::~Process() {
    // finish() sets pid_ to -1, so a process already reaped is not signalled here; its number may
    // belong to another by then.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string Process::err_so_far() const { return read_all(err_.get()); }

bool Process::wait_for_err(const std::string& text, int timeout_ms) const {
    // Counts the sleeps rather than the clock, so reading the file comes on top of timeout_ms.
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (err_so_far().find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

namespace {

// The one-letter state of process pid, as /proc tells: S asleep, T stopped.
char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string fields((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name stands in parentheses and may itself hold spaces or a ')', so the last one is what
    // counts: in "12 (a) b) S 1" the state is two characters after it.
    const size_t name_end = fields.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= fields.size() ? '?' : fields[name_end + 2];
}

// Whether process pid blocks signal, as /proc tells.
bool blocks(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    unsigned long long blocked = 0;
    // The mask follows the 7 characters of "SigBlk:" in hexadecimal, with signal n at bit n - 1:
    // signal 14 alone reads as 2000.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
    return (blocked & (1ULL << (signal - 1))) != 0;
}

}  // namespace

bool Process::stop(int timeout_ms) const {
    kill(pid_, SIGSTOP);
    // kill returns before the process has necessarily stopped, so its state is polled until it
    // shows T.
    for (int waited = 0; waited < timeout_ms; ++waited) {
        if (state_of(pid_) == 'T') return true;
        usleep(1000);
    }
    return false;
}

bool Process::wait_until_waiting(int signal, int timeout_ms) const {
    for (int waited = 0; waited < timeout_ms; waited += 2) {
        // Both are needed: a sleep alone could be some earlier wait, and a blocked signal alone
        // could mean the process has yet to reach its wait.
        if (blocks(pid_, signal) && state_of(pid_) == 'S') return true;
        usleep(2000);
    }
    return false;
}

bool Process::wait_until_blocking(int signal, int timeout_ms) const {
    for (int waited = 0; waited < timeout_ms; waited += 2) {
        if (blocks(pid_, signal)) return true;
        usleep(2000);
    }
    return false;
}

namespace {

// Where process pid waits, as /proc tells, for a test that gave up on it.
std::string where_it_waits(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // The temporary Fd lasts to the end of the full expression, so the file is open while read_all
    // reads it.
    std::string syscall = read_all(Fd(open((proc + "/syscall").c_str(), O_RDONLY | O_CLOEXEC)).get());
    if (!syscall.empty() && syscall.back() == '\n') syscall.pop_back();
    return read_all(Fd(open((proc + "/wchan").c_str(), O_RDONLY | O_CLOEXEC)).get()) + ", syscall " + syscall;
}

}  // namespace

Finished Process::finish(int timeout_ms) {
    int status = 0;
    std::string killed;
    for (int waited = 0;; waited += 5) {
        // Asked before the time is checked, so a program that has already ended is reaped normally
        // even with a timeout of 0.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (waited >= timeout_ms) {
            // Taken before the kill, since a dead process waits nowhere. The note is added to the
            // collected standard error, where a failing test shows it.
            killed =
                "[test: killed after " + std::to_string(timeout_ms) + " ms, waiting in " + where_it_waits(pid_) + "]\n";
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(5000);
    }
    pid_ = -1;
    return {exit_code_of(status),
            {read_all(out_.get()), read_all(err_.get()) + killed},
            WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

Finished run_program(const std::vector<std::string>& argv, const std::string& input, int timeout_ms) {
    return Process(argv, input).finish(timeout_ms);
}

std::string strace_unavailable() {
    if (access(kStrace, X_OK) != 0) return "needs strace (scripts/install-packages check)";
    // An installed strace is not enough, as a sandbox may forbid ptrace; tracing /bin/true shows
    // whether it works.
    const Finished r = run_program({kStrace, "-f", "-c", "-o", "/dev/null", "/bin/true"});
    if (r.exit_code != 0) return "ptrace is not allowed here: " + r.output.err;
    return "";
}

std::vector<std::string> strace_words(const std::vector<std::string>& options) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Leak checking does not work under ptrace, so it is switched off. The setting goes last
    // because the later of two equal options wins, and the caller's other options are kept: "a=1"
    // becomes "a=1:detect_leaks=0".
    std::vector<std::string> words = {
        "/usr/bin/env", std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0", kStrace};
    words.insert(words.end(), options.begin(), options.end());
    return words;
}

}  // namespace test
