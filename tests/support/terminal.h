// What a program writes to a pseudo-terminal or a pipe of the test's own,
// read as it comes: a terminal's reader sees exactly the bytes written.
#pragma once

#include <string>

#include "support/fd.h"

namespace test {

class Transcript {
public:
    // A pseudo-terminal, `columns` wide (0: no width told), whose output
    // processing is off: no carriage return is added before a newline.
    static Transcript terminal(unsigned short columns = 100);
    // A pipe.
    static Transcript pipe();
    // Where the program writes: the terminal's slave, or the pipe's
    // writing end.
    int writer() const { return writer_.get(); }
    // Once the program has its own copy: the reader then sees the end when
    // the program's copies close.
    void close_writer() { writer_ = Fd(); }
    // /dev/null, for the program's other streams.
    int nothing() const { return null_.get(); }
    // Reads what comes until `text` is among it; false after timeout_ms.
    bool read_until(const std::string& text, int timeout_ms = 5000);
    // Reads until every writer has closed, at most timeout_ms; all of it.
    const std::string& read_to_end(int timeout_ms = 10000);
    // What was read so far.
    const std::string& text() const { return text_; }

private:
    Transcript(Fd reader, Fd writer);
    // One read after a wait of up to timeout_ms; false at the end.
    bool read_some(int timeout_ms);
    Fd reader_;
    Fd writer_;
    Fd null_;
    std::string text_;
    bool ended_ = false;
};

}  // namespace test
