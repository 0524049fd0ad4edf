/*
 * Makes, inspects and clears the files of a test, with links never followed when a type is asked
 * for or a directory is emptied. Failed writes throw, while a file that cannot be opened for
 * reading gives an empty string.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "support/fd.h"

namespace test {

TempDir::~TempDir() {
    for (const std::string& name : entries()) {
        const std::string path = file(name);
        struct stat st {};
        // lstat keeps a link to a directory on the unlink branch, since rmdir would refuse the
        // link.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            rmdir(path.c_str());
        else
            unlink(path.c_str());
    }
}

std::string path_of_length(const TempDir& dir, size_t length) {
    const std::string prefix = dir.path() + "/";
    // At least one character must remain for the name: a 20-character prefix and length 108 leave
    // 88.
    if (length <= prefix.size()) throw std::runtime_error("temp dir path too long");
    return prefix + std::string(length - prefix.size(), 'p');
}

FileType file_type(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return FileType::none;
    if (S_ISSOCK(st.st_mode)) return FileType::socket;
    if (S_ISREG(st.st_mode)) return FileType::regular;
    if (S_ISDIR(st.st_mode)) return FileType::directory;
    if (S_ISLNK(st.st_mode)) return FileType::symlink;
    return FileType::other;
}

std::string read_file(const std::string& path) {
    Fd fd(open(path.c_str(), O_RDONLY));
    return fd.get() < 0 ? std::string() : read_all(fd.get());
}

void write_file(const std::string& path, const std::string& content) {
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    // A short write counts as a failure too.
    if (fd.get() < 0 || write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        throw std::runtime_error("cannot write " + path);
}

}  // namespace test
