// Private directories and the files in them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace test {

// A private directory, removed with what it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

// A path inside dir that is exactly length characters long.
std::string path_of_length(const TempDir& dir, size_t length);

enum class FileType { none, socket, regular, directory, symlink, other };
FileType file_type(const std::string& path);  // lstat: links are not followed
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace test
