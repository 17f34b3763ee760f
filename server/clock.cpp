/*
 * Writes dates and times as fixed-width text, digit by digit, into buffers the caller provides.
 * The formatters add no terminating zero, so callers must go by the known lengths.
 * currentHttpDate() keeps its last text for each thread and formats again only when the second
 * changes.
 */
#include "server/clock.h"

namespace server {
namespace {
// Keeps the last two decimal digits, so four() can split 2027 into 20 and 27.
void two(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
}
void four(char* p, int v) {
    two(p, v / 100);
    two(p + 2, v % 100);
}
// Writes "HH:MM:SS" (8 bytes).
void clockTime(char* out, const struct tm& tm) {
    two(out, tm.tm_hour);
    out[2] = ':';
    two(out + 3, tm.tm_min);
    out[5] = ':';
    two(out + 6, tm.tm_sec);
}
}  // namespace

void formatHttpDate(time_t t, char* out) {
    static constexpr char kDays[] = "SunMonTueWedThuFriSat";
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    struct tm tm;
    gmtime_r(&t, &tm);
    // Each name takes three letters, so weekday 3 starts at offset 9, "Wed".
    for (int i = 0; i < 3; ++i) out[i] = kDays[tm.tm_wday * 3 + i];
    out[3] = ',';
    out[4] = ' ';
    two(out + 5, tm.tm_mday);
    out[7] = ' ';
    for (int i = 0; i < 3; ++i) out[8 + i] = kMonths[tm.tm_mon * 3 + i];
    out[11] = ' ';
    four(out + 12, tm.tm_year + 1900);
    out[16] = ' ';
    clockTime(out + 17, tm);
    out[25] = ' ';
    out[26] = 'G';
    out[27] = 'M';
    out[28] = 'T';
}

std::string_view currentHttpDate() {
    thread_local time_t cachedSecond = -1;
    thread_local char text[29];
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    // Compares for inequality, so a clock set back also renews the text.
    if (ts.tv_sec != cachedSecond) {
        cachedSecond = ts.tv_sec;
        formatHttpDate(ts.tv_sec, text);
    }
    return {text, sizeof text};
}

void formatLogPrefix(time_t t, char* out) {
    struct tm tm;
    localtime_r(&t, &tm);
    four(out, tm.tm_year + 1900);
    out[4] = '/';
    // tm_mon counts from 0, so January needs the added 1.
    two(out + 5, tm.tm_mon + 1);
    out[7] = '/';
    two(out + 8, tm.tm_mday);
    out[10] = ' ';
    clockTime(out + 11, tm);
    out[19] = ' ';
}

}  // namespace server
