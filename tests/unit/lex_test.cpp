/*
 * Checks the template scanner by turning each input into one line of text, with a short name per
 * token, and comparing that line with a written-out one. scan() drives a Scanner up to the end or
 * the first error and uses name() for each token, so most tests are plain tables. Offsets, line
 * numbers, the in-action mode and the paren depth do not show in such a line, so the last two
 * tests step through the tokens by hand.
 */
#include "template/lex.h"

#include <gtest/gtest.h>

#include <string>

namespace tmpl {
namespace {

// Kinds with a fixed spelling give that spelling, kinds with varying text give a prefix and the
// text, and keywords leave the switch to be printed as <text>. A Space token gives "_" whatever
// its length. The switch has no default, so a compiler that warns about unhandled enum values
// points at a kind added later.
std::string name(const Token& t) {
    switch (t.kind) {
        case TokenKind::Error:
            return "error:" + std::string(t.text);
        case TokenKind::Eof:
            return "eof";
        case TokenKind::Text:
            return "text:" + std::string(t.text);
        case TokenKind::LeftDelim:
            // A delimiter with a trim marker prints the same way; trimming shows only in the text
            // beside it.
            return "{{";
        case TokenKind::RightDelim:
            return "}}";
        case TokenKind::Space:
            return "_";
        case TokenKind::Identifier:
            return "id:" + std::string(t.text);
        case TokenKind::Bool:
            return "bool:" + std::string(t.text);
        case TokenKind::Field:
            return "field:" + std::string(t.text);
        case TokenKind::Variable:
            return "var:" + std::string(t.text);
        case TokenKind::Number:
            return "num:" + std::string(t.text);
        case TokenKind::Complex:
            return "complex:" + std::string(t.text);
        case TokenKind::CharConstant:
            return "charconst:" + std::string(t.text);
        case TokenKind::String:
            return "str:" + std::string(t.text);
        case TokenKind::RawString:
            return "raw:" + std::string(t.text);
        case TokenKind::LeftParen:
            return "(";
        case TokenKind::RightParen:
            return ")";
        case TokenKind::Pipe:
            return "|";
        case TokenKind::Declare:
            return ":=";
        case TokenKind::Assign:
            return "=";
        case TokenKind::Char:
            return "char:" + std::string(t.text);
        // Dot and Nil take the keyword form too, so they print as <.> and <nil>, while true and
        // false have a prefix of their own.
        case TokenKind::Block:
        case TokenKind::Break:
        case TokenKind::Continue:
        case TokenKind::Define:
        case TokenKind::Else:
        case TokenKind::End:
        case TokenKind::If:
        case TokenKind::Nil:
        case TokenKind::Range:
        case TokenKind::Template:
        case TokenKind::With:
        case TokenKind::Dot:
            break;
    }
    std::string keyword = "<";
    keyword += t.text;
    return keyword += '>';
}

/// Every token up to and including the end or the first error, one name each.
std::string scan(std::string_view input) {
    Scanner s(input);
    std::string out;
    // The bound turns a scanner that never reaches an end into a failed test instead of a hang.
    for (int guard = 0; guard < 10000; ++guard) {
        const Token t = s.next();
        if (!out.empty()) out += ' ';
        out += name(t);
        if (t.kind == TokenKind::Eof || t.kind == TokenKind::Error) {
            // Asked here, so each row of the tables also tests the state behind its last token: an
            // error ends the scan for good.
            EXPECT_EQ(s.next().kind, TokenKind::Eof) << "nothing follows the end or an error";
            return out;
        }
    }
    ADD_FAILURE() << "no end";
    return out;
}

// Names are joined by one space, so a text that itself ends in a space shows two, as in "text:a
// {{ num:-3 }} eof".
struct Case {
    std::string_view input;
    std::string_view tokens;
};

// A "-" next to a delimiter trims only with whitespace on its inner side: "a {{- 3}}" drops the
// space after a, while "a {{-3}}" keeps it and reads the number -3. The marker takes one
// whitespace character with it, so "3 -}}" gives no Space token and "3  -}}" gives one. Space,
// tab, carriage return and line feed are trimmed; a form feed stays. Delimiters inside a quoted
// string are part of the string.
TEST(Scanner, TextAndDelimiters) {
    const Case cases[] = {
        {"", "eof"},
        {"plain }} text", "text:plain }} text eof"},
        {"a{{.X}}b", "text:a {{ field:.X }} text:b eof"},
        {"{{\"{{\"}}", "{{ str:\"{{\" }} eof"},
        {"{{\"}}\"}}", "{{ str:\"}}\" }} eof"},
        {"a \n\t{{- .X -}}\r\n b", "text:a {{ field:.X }} text:b eof"},
        {"a\f {{- .X -}} \fb", "text:a\f {{ field:.X }} text:\fb eof"},
        {"a {{-3}}", "text:a  {{ num:-3 }} eof"},
        {"a {{- 3}}", "text:a {{ num:3 }} eof"},
        {"a {{-\n3}}", "text:a {{ num:3 }} eof"},
        {"{{3 -}}  x", "{{ num:3 }} text:x eof"},
        {"{{3  -}}x", "{{ num:3 _ }} text:x eof"},
        {"{{3\n-}}x", "{{ num:3 }} text:x eof"},
        {"{{3 - }}", "{{ num:3 _ num:- _ }} eof"},
        {"{{ }}", "{{ _ }} eof"},
        {"{{", "{{ error:unclosed action"},
        {"{{.X", "{{ field:.X error:unclosed action"},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.input), c.tokens) << c.input;
}

TEST(Scanner, Comments) {
    const Case cases[] = {
        {"a{{/* c */}}b", "text:a text:b eof"},
        {"a {{- /* c */ -}} b", "text:a text:b eof"},
        {"{{/* }} {{ \n */}}x", "text:x eof"},
        {"{{/* a */ }}", "error:comment ends before closing delimiter"},
        {"{{/* a */x}}", "error:comment ends before closing delimiter"},
        {"{{/* a", "error:unclosed comment"},
        {"{{/* a }}", "error:unclosed comment"},
        {"{{ /* a */ }}", "{{ _ char:/ char:* _ id:a _ char:* char:/ _ }} eof"},
        {"{{-/* c */}}", "{{ num:- char:/ char:* _ id:c _ char:* char:/ }} eof"},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.input), c.tokens) << c.input;
}

// A path scans as one token per step: ".A.B" is two fields, and "$.A" is the variable $ and a
// field. Words are keywords only when bare, so ".range" and "$if" are names. Names may hold
// letters and digits outside ASCII, and a word that starts with such a digit is an identifier, not
// a number. A dot at the very end of the input comes out as a number token.
TEST(Scanner, ActionTokens) {
    const Case cases[] = {
        {"{{$x := .A.B | printf \"%d\" 1}}",
         "{{ var:$x _ := _ field:.A field:.B _ | _ id:printf _ str:\"%d\" _ num:1 }} eof"},
        {"{{$x = 1}}", "{{ var:$x _ = _ num:1 }} eof"},
        {"{{$x:=1}}", "{{ var:$x := num:1 }} eof"},
        {"{{$ $.A $1}}", "{{ var:$ _ var:$ field:.A _ var:$1 }} eof"},
        {"{{. ..X nil true false}}", "{{ <.> _ <.> field:.X _ <nil> _ bool:true _ bool:false }} eof"},
        {"{{.range $if if}}", "{{ field:.range _ var:$if _ <if> }} eof"},
        {"{{block break continue define else end range template with}}",
         "{{ <block> _ <break> _ <continue> _ <define> _ <else> _ <end> _ <range> _ <template> _ <with> }} "
         "eof"},
        {"{{(len .)}}", "{{ ( id:len _ <.> ) }} eof"},
        {"{{'a' '\\'' `x\ny`}}", "{{ charconst:'a' _ charconst:'\\'' _ raw:`x\ny` }} eof"},
        {"{{, # @}}", "{{ char:, _ char:# _ char:@ }} eof"},
        {"{{.Título $número٣ ٣x}}", "{{ field:.Título _ var:$número٣ _ id:٣x }} eof"},
        {"{{.}}", "{{ <.> }} eof"},
        {"{{.", "{{ num:. error:unclosed action"},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.input), c.tokens) << c.input;
}

// The scanner finds where a number ends but does not work out its value, so "0x" and "1__0" pass
// here. An error quotes the text up to and including the character that did not fit: "12ab" stops
// at a and reports "12a". A sign right behind a number starts an imaginary part, which makes
// "1+2i" one complex token and "3-1" an error, while "3 -1" is two numbers.
TEST(Scanner, Numbers) {
    const Case cases[] = {
        {"{{42 -7 +3 0x1F 0o17 0b101 017 1_000 .5 5. 1e3 1E-3 0x1.8p3 2.5e3i 0i}}",
         "{{ num:42 _ num:-7 _ num:+3 _ num:0x1F _ num:0o17 _ num:0b101 _ num:017 _ num:1_000 _ num:.5 _ "
         "num:5. "
         "_ num:1e3 _ num:1E-3 _ num:0x1.8p3 _ num:2.5e3i _ num:0i }} eof"},
        {"{{1+2i 1.5-0x1p2i}}", "{{ complex:1+2i _ complex:1.5-0x1p2i }} eof"},
        {"{{3 -1}}", "{{ num:3 _ num:-1 }} eof"},
        {"{{0x 1__0}}", "{{ num:0x _ num:1__0 }} eof"},
        {"{{3-1}}", "{{ error:bad number syntax: \"3-1\""},
        {"{{1+2}}", "{{ error:bad number syntax: \"1+2\""},
        {"{{12ab}}", "{{ error:bad number syntax: \"12a\""},
        {"{{0b12}}", "{{ error:bad number syntax: \"0b12\""},
        {"{{0o1e5}}", "{{ error:bad number syntax: \"0o1e\""},
        {"{{1é}}", "{{ error:bad number syntax: \"1é\""},
        {"{{1+2ix}}", "{{ error:bad number syntax: \"1+2ix\""},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.input), c.tokens) << c.input;
}

// "Bad character" is for one that may not follow a name, "unrecognized" for one that can start no
// token. The code point comes first, then the character itself if it can be printed, so a form
// feed shows as a number alone. A byte that is not valid UTF-8 counts as U+FFFD. A backslash does
// not carry a quoted string over a line feed.
TEST(Scanner, Errors) {
    const Case cases[] = {
        {"{{$x=1}}", "{{ error:bad character U+003D '='"},
        {"{{.Title-}}", "{{ error:bad character U+002D '-'"},
        {"{{.X}", "{{ error:bad character U+007D '}'"},
        {"{{printf\"\"}}", "{{ error:bad character U+0022 '\"'"},
        {"{{.A\xff}}", "{{ error:bad character U+FFFD '\uFFFD'"},
        {"{{\f}}", "{{ error:unrecognized character in action: U+000C"},
        {"{{\xff}}", "{{ error:unrecognized character in action: U+FFFD '\uFFFD'"},
        {"{{€}}", "{{ error:unrecognized character in action: U+20AC '€'"},
        {"{{\x7f}}", "{{ error:unrecognized character in action: U+007F"},
        {"{{:}}", "{{ error:expected :="},
        {"{{:x}}", "{{ error:expected :="},
        {"{{(}}", "{{ ( error:unclosed left paren"},
        {"{{(()) ) }}", "{{ ( ( ) ) _ error:unexpected right paren"},
        {"{{\"a\nb\"}}", "{{ error:unterminated quoted string"},
        {"{{\"a\\\nb\"}}", "{{ error:unterminated quoted string"},
        {"{{\"a\\", "{{ error:unterminated quoted string"},
        {"{{`a", "{{ error:unterminated raw quoted string"},
        {"{{'a\n'}}", "{{ error:unterminated character constant"},
        {"{{'\\", "{{ error:unterminated character constant"},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.input), c.tokens) << c.input;
}

TEST(Scanner, PositionsAndLines) {
    // Lines count line feeds wherever they stand: text, trimmed space, comments, literals.
    const std::string_view input = "a\n{{/*\n*/}}\n {{- `x\ny` \n -}}\n\nb{{'\n";
    Scanner s(input);
    // pos is a byte offset from 0 and line counts from 1, both for the token's first byte, so the
    // raw string that spans two lines carries the first.
    struct Want {
        TokenKind kind;
        uint32_t pos;
        uint32_t line;
    };
    const Want want[] = {
        {TokenKind::Text, 0, 1},       {TokenKind::LeftDelim, 13, 4},  {TokenKind::RawString, 17, 4},
        {TokenKind::Space, 22, 5},     {TokenKind::RightDelim, 26, 6}, {TokenKind::Text, 30, 8},
        {TokenKind::LeftDelim, 31, 8}, {TokenKind::Error, 33, 8},
    };
    for (const auto& w : want) {
        const Token t = s.next();
        EXPECT_EQ(t.kind, w.kind) << w.pos;
        EXPECT_EQ(t.pos, w.pos);
        EXPECT_EQ(t.line, w.line) << w.pos;
    }
}

// inAction() changes once the delimiter token has been handed out, so it tells in which mode the
// next token will be read.
TEST(Scanner, ModesAndParens) {
    Scanner s("x{{(.A (b)) }}y");
    EXPECT_FALSE(s.inAction());
    EXPECT_EQ(s.next().kind, TokenKind::Text);
    EXPECT_EQ(s.next().kind, TokenKind::LeftDelim);
    EXPECT_TRUE(s.inAction());
    EXPECT_EQ(s.next().kind, TokenKind::LeftParen);
    EXPECT_EQ(s.next().kind, TokenKind::Field);
    EXPECT_EQ(s.next().kind, TokenKind::Space);
    EXPECT_EQ(s.next().kind, TokenKind::LeftParen);
    EXPECT_EQ(s.parenDepth(), 2);
    // These calls take b and the two closing parens, which bring the depth from 2 back to 0.
    s.next();
    s.next();
    s.next();
    EXPECT_EQ(s.parenDepth(), 0);
    EXPECT_EQ(s.next().kind, TokenKind::Space);
    EXPECT_EQ(s.next().kind, TokenKind::RightDelim);
    EXPECT_FALSE(s.inAction());
    const Token t = s.next();
    EXPECT_EQ(t.text, "y");
}

}  // namespace
}  // namespace tmpl
