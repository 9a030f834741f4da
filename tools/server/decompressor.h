// The decompression of a dump on cores of its own: a well-kept program
// (lbzip2 decompresses the blocks of a bzip2 file in parallel) reads the
// file and writes the tar stream into a pipe that the importer reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace cddb::server {

// The full name of a program on PATH.
std::optional<std::string> FindProgram(std::string_view name);

enum class Compression { None, Bzip2, Gzip, Xz, Other };

// By the first bytes of the file at fd (read with pread: the offset stays).
Compression SniffCompression(int fd);

class Decompressor {
public:
    // Starts the program for what file (open at offset 0) holds, with file
    // as its standard input. nullopt when the compression is none, or no
    // program for it is installed: the caller then reads the file itself.
    static std::optional<Decompressor> Start(int file, Compression what, unsigned threads);
    Decompressor(Decompressor &&other) noexcept;
    Decompressor &operator=(Decompressor &&) = delete;
    ~Decompressor(); // stops and reaps the program when Finish was not called

    int Output() const { return out_; } // the tar stream
    const std::string &Program() const { return program_; }
    // Closes the output, then waits (bounded) for the program; stopEarly
    // ends it first. The reason it failed, or nullopt when it ended well or
    // on the closed output.
    std::optional<std::string> Finish(bool stopEarly);

private:
    Decompressor() = default;
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1; // its standard error, for the reason it gives
    std::string program_;
};

} // namespace cddb::server
