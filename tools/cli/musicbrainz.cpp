// MusicBrainz disc ids. SHA-1 comes from Debian's nettle, a well-kept
// implementation, rather than a digest written here.
#include "musicbrainz.h"

#include <nettle/base64.h>
#include <nettle/sha1.h>

#include <array>

namespace cddb::cli {

namespace {

// Turns a disc's table of contents into the MusicBrainz disc id, TOC string and lookup address.
// MusicBrainzId and MusicBrainzToc each pass the disc through AudioSession, so both describe the
// same tracks, and MusicBrainzLookupUrl joins their results. Trimming twice changes nothing,
// because AudioSession clears lastIsData.
void AppendHex(std::string &out, uint32_t value, int digits) {
    static const char hex[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 15];
}

// MusicBrainz counts the audio session only: an Enhanced CD's last (data)
// track goes, and the audio ends 11400 frames (the session gap) before it.
Toc AudioSession(const Toc &toc) {
    // A disc whose only track is data stays as it is, since no track would remain.
    if (!toc.lastIsData || toc.offsets.size() < 2) return toc;
    Toc audio = toc;
    // Needs the data track's offset, so it comes before pop_back: an offset of 211400 puts the
    // lead-out at 200000.
    audio.leadOut = audio.offsets.back() - 11400;
    audio.offsets.pop_back();
    audio.last -= 1;
    audio.lastIsData = false;
    return audio;
}

} // namespace

std::string MusicBrainzId(const Toc &disc) {
    const Toc toc = AudioSession(disc);
    std::string text;
    AppendHex(text, static_cast<uint32_t>(toc.first), 2);
    AppendHex(text, static_cast<uint32_t>(toc.last), 2);
    // Unused slots stay zero, so the hashed text is 804 characters for any disc: 2 + 2 + 100 * 8.
    std::array<uint32_t, 100> frames{};
    frames[0] = static_cast<uint32_t>(toc.leadOut);
    for (std::size_t i = 0; i < toc.offsets.size() && i + 1 < frames.size(); ++i)
        frames[i + 1] = static_cast<uint32_t>(toc.offsets[i]);
    for (uint32_t f : frames) AppendHex(text, f, 8);

    sha1_ctx sha;
    sha1_init(&sha);
    sha1_update(&sha, text.size(), reinterpret_cast<const uint8_t *>(text.data()));
    std::array<uint8_t, SHA1_DIGEST_SIZE> digest{};
    sha1_digest(&sha, digest.size(), digest.data());

    // The 20 digest bytes make 28 characters, the last one padding.
    std::string id(BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE), '\0');
    base64_encode_raw(reinterpret_cast<char *>(id.data()), digest.size(), digest.data());
    for (char &c : id) c = c == '+' ? '.' : c == '/' ? '_' : c == '=' ? '-' : c;
    return id;
}

std::string MusicBrainzToc(const Toc &disc) {
    const Toc toc = AudioSession(disc);
    std::string text = std::to_string(toc.first) + " " + std::to_string(toc.last) + " " + std::to_string(toc.leadOut);
    for (int32_t offset : toc.offsets) text += " " + std::to_string(offset);
    return text;
}

std::string MusicBrainzLookupUrl(const Toc &toc) {
    std::string query = MusicBrainzToc(toc);
    for (char &c : query)
        if (c == ' ') c = '+';
    return "https://musicbrainz.org/ws/2/discid/" + MusicBrainzId(toc) + "?toc=" + query;
}

} // namespace cddb::cli
