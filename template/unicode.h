#pragma once
// The Unicode character properties the layout language asks about, from tables generated at
// build time (tools/gen_unicode_tables.cpp), so no character database is loaded at run time.

namespace tmpl {

/// Whether c is a letter of any script (general categories Lu, Ll, Lt, Lm, Lo) or a decimal
/// digit (Nd). Values past U+10FFFF are neither.
bool isLetterOrDigit(char32_t c);

/// Whether c is a letter, mark, number, punctuation or symbol (general categories L, M, N, P,
/// S). Spaces, controls, format characters, surrogates, private-use and unassigned code points
/// are not.
bool isGraphic(char32_t c);

/// Whether c has the White_Space property (the ASCII spaces, U+0085, U+00A0, U+1680, U+2000 to
/// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isWhiteSpace(char32_t c);

/// The simple lower-case mapping of c where its result is ASCII (so "A" gives "a", U+212A KELVIN
/// SIGN gives "k"); c itself for every other character.
char32_t lowerToAscii(char32_t c);

}  // namespace tmpl
