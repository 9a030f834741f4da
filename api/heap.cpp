// Result blocks on the C heap, so the records stay plain C data.
#include "api/heap.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace cddb {

char *HeapString(std::string_view text) {
    char *block = static_cast<char *>(std::malloc(text.size() + 1));
    if (!block) throw std::bad_alloc();
    if (!text.empty()) std::memcpy(block, text.data(), text.size());
    block[text.size()] = '\0';
    return block;
}

char **HeapStringArray(std::size_t count) {
    char **block = static_cast<char **>(std::calloc(count ? count : 1, sizeof(char *)));
    if (!block) throw std::bad_alloc();
    return block;
}

void HeapFree(void *block) { std::free(block); }

} // namespace cddb
