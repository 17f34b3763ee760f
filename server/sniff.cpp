/*
 * Guesses a content type from the first bytes of some data. detectContentType() runs a fixed
 * sequence of tests and the first match decides, so the order is part of the result. The helpers
 * cover the kinds of test: HTML tags, bytes under a mask, plain prefixes and the MP4 box. Plain
 * text is tried last, because it accepts whatever has no binary control bytes.
 */
#include "server/sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace server {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

constexpr bool isWs(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view skipWs(std::string_view d) {
    // For data that is all white space i ends at d.size(), where substr() still gives an empty
    // view.
    size_t i = 0;
    while (i < d.size() && isWs(d[i])) ++i;
    return d.substr(i);
}

// An HTML tag or comment opening, compared without regard to ASCII case, then a space or ">".
bool htmlSig(std::string_view d, std::string_view pat) {
    d = skipWs(d);
    // The extra byte is the one that must end the tag, so "<b" alone does not match.
    if (d.size() < pat.size() + 1) return false;
    for (size_t i = 0; i < pat.size(); ++i) {
        unsigned char b = d[i], p = pat[i];
        // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Only letters of the pattern get
        // this; '<', '!' and digits must match exactly.
        if (p >= 'A' && p <= 'Z') b &= 0xDF;
        if (b != p) return false;
    }
    unsigned char next = d[pat.size()];
    return next == ' ' || next == '>';
}

// A pattern under a mask, compared at the start (after white space when `skip`).
bool maskedSig(std::string_view d, std::string_view mask, std::string_view pat, bool skip) {
    if (skip) d = skipWs(d);
    if (d.size() < pat.size()) return false;
    // The mask must be at least as long as the pattern. A zero mask byte, paired with a zero
    // pattern byte, accepts any value, but that byte must still be present.
    for (size_t i = 0; i < pat.size(); ++i)
        if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pat[i]))
            return false;
    return true;
}

bool prefix(std::string_view d, std::string_view pat) {
    return d.substr(0, pat.size()) == pat;
}

bool mp4Sig(std::string_view d) {
    if (d.size() < 12) return false;
    // The box size is big-endian; the casts to unsigned char stop bytes from 0x80 up being
    // sign-extended.
    uint32_t boxSize = static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
                       static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
    // The whole box must lie within the data given, which also keeps every substr() below in
    // range.
    if (d.size() < boxSize || boxSize % 4 != 0) return false;
    if (d.substr(4, 4) != "ftyp") return false;
    // Brands are four bytes each, of which three are compared. A box of 20 bytes has them looked
    // up at offsets 8 and 16.
    for (size_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;  // the minor version
        if (d.substr(st, 3) == "mp4") return true;
    }
    return false;
}

bool textSig(std::string_view d) {
    // Taking the byte as unsigned keeps values from 0x80 up, as in UTF-8, out of the first range.
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass too, and empty data counts
    // as text.
    return std::ranges::none_of(skipWs(d), [](unsigned char b) {
        return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
    });
}

using namespace std::string_view_literals;

// Letters must be upper case here, since htmlSig() folds only the data. "<B" does not catch
// "<br>", as the byte after it is neither a space nor ">".
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--",
};

}  // namespace

std::string_view detectContentType(std::string_view data) {
    std::string_view d = data.substr(0, 512);
    for (std::string_view tag : kHtmlTags)
        if (htmlSig(d, tag)) return kHtml;
    if (maskedSig(d, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true)) return "text/xml; charset=utf-8";
    if (prefix(d, "%PDF-")) return "application/pdf";
    if (prefix(d, "%!PS-Adobe-")) return "application/postscript";
    // The sv suffix keeps the zero bytes; a view made from a plain literal would end at the first
    // one.
    if (maskedSig(d, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false))
        return "text/plain; charset=utf-16be";
    if (maskedSig(d, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false))
        return "text/plain; charset=utf-16le";
    if (maskedSig(d, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false)) return "text/plain; charset=utf-8";
    if (prefix(d, "\x00\x00\x01\x00"sv) || prefix(d, "\x00\x00\x02\x00"sv)) return "image/x-icon";
    if (prefix(d, "BM")) return "image/bmp";
    if (prefix(d, "GIF87a") || prefix(d, "GIF89a")) return "image/gif";
    if (maskedSig(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                  "RIFF\x00\x00\x00\x00WEBPVP"sv, false))
        return "image/webp";
    if (prefix(d, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
    if (prefix(d, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    // The literal is split before "AIFF" because 'A' is a hexadecimal digit and would be read as
    // part of the preceding \x00 escape.
    if (maskedSig(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                  "FORM\x00\x00\x00\x00"
                  "AIFF"sv,
                  false))
        return "audio/aiff";
    if (prefix(d, "ID3")) return "audio/mpeg";
    if (prefix(d, "OggS\x00"sv)) return "application/ogg";
    if (prefix(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
    if (maskedSig(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                  "RIFF\x00\x00\x00\x00"
                  "AVI "sv,
                  false))
        return "video/avi";
    if (maskedSig(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
                  false))
        return "audio/wave";
    if (mp4Sig(d)) return "video/mp4";
    if (prefix(d, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
    // The size test ensures that bytes 34 and 35 both exist.
    if (d.size() >= 36 && d.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
    if (prefix(d, "\x00\x01\x00\x00"sv)) return "font/ttf";
    if (prefix(d, "OTTO")) return "font/otf";
    if (prefix(d, "ttcf")) return "font/collection";
    if (prefix(d, "wOFF")) return "font/woff";
    if (prefix(d, "wOF2")) return "font/woff2";
    if (prefix(d, "\x1F\x8B\x08"sv)) return "application/x-gzip";
    if (prefix(d, "PK\x03\x04"sv)) return "application/zip";
    if (prefix(d, "Rar!\x1A\x07\x00"sv) || prefix(d, "Rar!\x1A\x07\x01\x00"sv))
        return "application/x-rar-compressed";
    if (prefix(d,
               "\x00"
               "asm"sv))
        return "application/wasm";
    if (textSig(d)) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

}  // namespace server
