// Placeholder composer.
#include "xmcd/xmcd.h"

namespace cddb {

void WriteXmcdField(std::string &, std::string_view, std::string_view) {}
void ComposeXmcd(std::string &, const CddbSubmitRecord &, uint32_t) {}
std::optional<std::string> ComposeSubmitHeaders(std::string_view, uint32_t, std::string_view, std::string_view) {
    return std::string();
}

} // namespace cddb
