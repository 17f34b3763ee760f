// Content sniffing: every row of the signature table, and the edges of the HTML and text rules.

#include "server/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace server {
namespace {

using namespace std::string_literals;

// The HTML rows fix how a tag is matched. Leading white space is skipped and case is ignored, but
// the tag must be followed by a space or ">". So "<html\n" and a bare "<p" at the end count as
// plain text. The XML mark also allows leading white space but is case-sensitive.
TEST(Sniff, Table) {
    // Some literals are split in two because a hex escape takes in every hex digit that follows.
    // Unsplit, the "A" of "AIFF" or the "f" of "ftyp" would become part of the escape before it.
    struct Case {
        const char* note;
        // A std::string, since many signatures contain zero bytes. The `s` suffix keeps them: the
        // icon row is four bytes long, whereas a plain literal would end at its first zero and be
        // empty.
        std::string data;
        const char* want;
    } cases[] = {
        {"lower-case doctype", "<!doctype html>", "text/html; charset=utf-8"},
        {"html with an attribute after white space", " \t\r\n\f<html lang=en>", "text/html; charset=utf-8"},
        {"html tag then a line feed", "<html\n<body>", "text/plain; charset=utf-8"},
        {"list tag", "<ul><li>x</ul>", "text/plain; charset=utf-8"},
        {"heading other than h1", "<h2>x</h2>", "text/plain; charset=utf-8"},
        {"h1", "<H1>x", "text/html; charset=utf-8"},
        {"comment", "<!-- x -->", "text/html; charset=utf-8"},
        {"tag at the very end", "<p", "text/plain; charset=utf-8"},
        {"each tag", "<head><script> ", "text/html; charset=utf-8"},
        {"iframe", "<iframe ", "text/html; charset=utf-8"},
        {"div", "<div>", "text/html; charset=utf-8"},
        {"font", "<font>", "text/html; charset=utf-8"},
        {"table", "<table>", "text/html; charset=utf-8"},
        {"a", "<a href=x>", "text/html; charset=utf-8"},
        {"style", "<style>", "text/html; charset=utf-8"},
        {"title", "<title>", "text/html; charset=utf-8"},
        {"b", "<b>", "text/html; charset=utf-8"},
        {"body", "<body>", "text/html; charset=utf-8"},
        {"br", "<br>", "text/html; charset=utf-8"},
        {"xml after white space", "  <?xml version", "text/xml; charset=utf-8"},
        {"xml is case-sensitive", "<?XML", "text/plain; charset=utf-8"},
        {"pdf", "%PDF-1.4", "application/pdf"},
        {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        {"utf-16be", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
        {"utf-16be too short", "\xFE\xFF\x00"s, "application/octet-stream"},
        {"utf-16le", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
        {"utf-8 mark", "\xEF\xBB\xBFx", "text/plain; charset=utf-8"},
        {"icon", "\x00\x00\x01\x00"s, "image/x-icon"},
        {"cursor", "\x00\x00\x02\x00"s, "image/x-icon"},
        {"bmp", "BMxx", "image/bmp"},
        {"gif87", "GIF87a", "image/gif"},
        {"gif89", "GIF89a", "image/gif"},
        {"webp", "RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp"},
        {"png", "\x89PNG\r\n\x1A\n"s, "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"aiff",
         "FORM\x00\x00\x00\x00"
         "AIFF"s,
         "audio/aiff"},
        {"mp3", "ID3\x03", "audio/mpeg"},
        {"ogg", "OggS\x00"s, "application/ogg"},
        {"midi", "MThd\x00\x00\x00\x06"s, "audio/midi"},
        {"avi",
         "RIFF\x00\x00\x00\x00"
         "AVI "s,
         "video/avi"},
        {"wave", "RIFF\x00\x00\x00\x00WAVE"s, "audio/wave"},
        {"mp4",
         "\x00\x00\x00\x18"
         "ftypisom\x00\x00\x02\x00"
         "isommp41"s,
         "video/mp4"},
        {"mp4 brand only in the minor version",
         "\x00\x00\x00\x10"
         "ftypisom"
         "mp41"s,
         "application/octet-stream"},
        {"mp4 box larger than the data",
         "\x00\x00\x00\x40"
         "ftypmp41\x00\x00\x00\x00"s,
         "application/octet-stream"},
        {"webm", "\x1A\x45\xDF\xA3"s, "video/webm"},
        {"eot", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
        {"ttf", "\x00\x01\x00\x00"s, "font/ttf"},
        {"otf", "OTTO", "font/otf"},
        {"collection", "ttcf", "font/collection"},
        {"woff", "wOFF", "font/woff"},
        {"woff2", "wOF2", "font/woff2"},
        {"gzip", "\x1F\x8B\x08"s, "application/x-gzip"},
        {"zip", "PK\x03\x04"s, "application/zip"},
        {"rar 4", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
        {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        {"wasm",
         "\x00"
         "asm"s,
         "application/wasm"},
        {"plain text", "hello, world", "text/plain; charset=utf-8"},
        {"escape byte is text", "a\x1B[0m", "text/plain; charset=utf-8"},
        {"binary byte", "abc\x01", "application/octet-stream"},
        {"binary byte after 512 bytes is not seen", std::string(512, 'a') + "\x01",
         "text/plain; charset=utf-8"},
        {"vertical tab is binary", "a\x0B", "application/octet-stream"},
    };
    // The note is printed because many rows share an expected type. For mp4, the first four bytes
    // give the box size: 0x18 is 24, the whole input, and the brand is found at offset 20. In the
    // 0x10 row "mp41" sits at offset 12, the minor version, and is passed over; 0x40 claims 64
    // bytes where 16 exist, so it is refused. In the 513-byte row the binary byte lies just past
    // the first 512, the part that is examined, so the result stays text.
    for (const Case& c : cases) EXPECT_EQ(c.want, detectContentType(c.data)) << c.note;
}

}  // namespace
}  // namespace server
