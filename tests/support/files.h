// Private directories and the files in them.
#pragma once

#include <cstddef>
#include <string>

#include "dgram/core/net.h"

namespace test {

// A private directory of the tests, removed with what it holds (one level
// deep).
class TempDir : public dgram::TempDir {
public:
    TempDir() : dgram::TempDir("my_socket_test") {}
    ~TempDir() override;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// A path inside dir that is exactly length characters long.
std::string path_of_length(const TempDir& dir, size_t length);

enum class FileType { none, socket, regular, directory, symlink, other };
FileType file_type(const std::string& path);  // lstat: links are not followed
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace test
