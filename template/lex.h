#pragma once
// The scanner of the layout language: splits a layout into literal text and the tokens of
// actions between "{{" and "}}".
//
// Tokens are views into the scanned text (which must outlive them), except an error token, whose
// text is the message held by the scanner. The scanner hands out one token per call, in order;
// after an error or the end of the text it hands out end-of-text tokens. Single-threaded.

#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl {

enum class TokenKind : uint8_t {
    Error,  ///< text is the message
    Eof,
    Text,        ///< literal text between actions
    LeftDelim,   ///< "{{" (a trim marker is not part of it)
    RightDelim,  ///< "}}"
    Space,       ///< a run of spaces, tabs, carriage returns and line feeds inside an action
    Identifier,  ///< a function name
    Bool,        ///< true, false
    Field,       ///< .Name
    Variable,    ///< $ or $name
    Number,
    Complex,  ///< 1+2i
    CharConstant,
    String,     ///< "..." with its quotes
    RawString,  ///< `...` with its quotes
    LeftParen,
    RightParen,
    Pipe,
    Declare,  ///< :=
    Assign,   ///< =
    Char,     ///< any other printable ASCII character, such as ","
    // Keywords; every kind from here on is one.
    Block,
    Break,
    Continue,
    Define,
    Else,
    End,
    If,
    Nil,
    Range,
    Template,
    With,
    Dot,  ///< "." alone
};

inline bool isKeyword(TokenKind k) {
    return k >= TokenKind::Block;
}

struct Token {
    TokenKind kind = TokenKind::Eof;
    uint32_t pos = 0;   ///< byte offset of the token's first byte
    uint32_t line = 1;  ///< line of that byte, from 1, counted by line feeds
    std::string_view text;
};

class Scanner {
  public:
    explicit Scanner(std::string_view input) : input_(input) {}
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    /// The next token. The view of an error token's text lives as long as the scanner.
    Token next();

    /// Scanner state, for tests: inside an action (else in text), and the open parentheses.
    bool inAction() const { return inAction_; }
    int parenDepth() const { return parenDepth_; }

  private:
    Token lexText();
    Token lexInAction();
    Token lexRightDelim(bool trim);
    Token lexSpace();
    Token lexQuoted(char quote, std::string_view message);
    Token lexRawString();
    Token lexNumber();
    Token lexWord(TokenKind kind);  // field, variable or identifier, starting at pos_
    bool scanNumber();

    bool atTerminator() const;
    /// Whether a right delimiter (with or without a trim marker) starts at pos_.
    bool atRightDelim(bool* trim) const;
    Token make(TokenKind kind, uint32_t start);
    Token fail(uint32_t start, std::string message);
    uint32_t lineAt(uint32_t pos);

    std::string_view input_;
    uint32_t pos_ = 0;
    bool inAction_ = false;
    bool done_ = false;
    int parenDepth_ = 0;
    // Line counting: lines_ is the line of byte countedTo_; token starts only move forward.
    uint32_t countedTo_ = 0;
    uint32_t lines_ = 1;
    std::string error_;
};

}  // namespace tmpl
