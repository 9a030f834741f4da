// Heap blocks of the result records: every block the library hands to a host
// comes from here and goes back through the library's release functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace cddb {

// A NUL-terminated copy in a block of its own; never null (aborts only when
// memory is exhausted, like operator new).
char *HeapString(std::string_view text);
// An array of count string pointers, all null; count 0 still gives a block.
char **HeapStringArray(std::size_t count);
void HeapFree(void *block);

} // namespace cddb
