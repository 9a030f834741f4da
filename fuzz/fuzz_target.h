// The frame every fuzz target is written in: its entry point, the check of
// its invariants, and a reader that cuts the input into values.
//
// A fuzzer build gives each target the libFuzzer entry point. The replay test
// (CDDB_FUZZ_REPLAY) compiles all of them into one program, where each target
// registers itself under its name instead.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::fuzz {

using Entry = int (*)(const uint8_t *data, std::size_t size);

// A broken invariant: a fuzzer aborts so that the input is kept, the replay
// test throws so that it can name the input.
[[noreturn]] void Fail(const char *condition, const char *file, int line);

#ifdef CDDB_FUZZ_REPLAY
struct Target {
    std::string name; // also the folder of its corpus
    Entry entry;
};
bool Register(const char *name, Entry entry);
const std::vector<Target> &Targets();
#endif

// Values cut from the front of the input; once it is used up every value is
// empty, so a short input still makes a whole case.
class Input {
public:
    Input(const uint8_t *data, std::size_t size) : rest_(reinterpret_cast<const char *>(data), size) {}

    bool Empty() const { return rest_.empty(); }
    uint8_t Byte() {
        if (rest_.empty()) return 0;
        const auto b = static_cast<uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    uint32_t Word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(Byte()) << (8 * i);
        return w;
    }
    // A length byte, then that many bytes (fewer at the end of the input).
    std::string_view Piece() {
        const std::size_t length = Byte();
        const std::size_t n = std::min(length, rest_.size());
        const std::string_view piece = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return piece;
    }
    std::string_view Rest() {
        const std::string_view rest = rest_;
        rest_ = {};
        return rest;
    }

private:
    std::string_view rest_;
};

// A C string's view of text: what a reader of the result record sees.
inline std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

} // namespace cddb::fuzz

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) ::cddb::fuzz::Fail(#condition, __FILE__, __LINE__);                      \
    } while (0)

#ifdef CDDB_FUZZ_REPLAY
#define CDDB_FUZZ_TARGET(name)                                                                     \
    static int FuzzEntry_##name(const uint8_t *data, std::size_t size);                            \
    [[maybe_unused]] static const bool kFuzzRegistered_##name =                                    \
        ::cddb::fuzz::Register(#name, FuzzEntry_##name);                                           \
    static int FuzzEntry_##name(const uint8_t *data, std::size_t size)
#else
#define CDDB_FUZZ_TARGET(name)                                                                     \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
#endif
