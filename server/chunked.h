#pragma once
// The chunked body decoder: a resumable machine that consumes chunked transfer coding as it
// arrives and reports how many of the consumed bytes were body data. Its whole state is this
// small value, so it can be fed any split of the input. Not thread-safe.

#include <cstddef>
#include <cstdint>

namespace server {

class ChunkedDecoder {
  public:
    enum class Status : uint8_t { NeedMore, Done, Error };

    /// Consumes bytes of [p, p+len), stopping once `maxData` data bytes have been consumed (the
    /// caller's reading limit) or the body ends. Sets `consumed` and `data` (data bytes among
    /// the consumed ones). Done: the body ended, trailer included; Error: the coding is broken.
    Status feed(const char* p, size_t len, size_t maxData, size_t& consumed, size_t& data);

  private:
    bool sizeLineByte(unsigned char c);
    bool trailerByte(unsigned char c);

    enum class State : uint8_t {
        Size,         ///< hex digits of the size
        LineSpace,    ///< white space after the size, an extension name or value
        ExtStart,     ///< after ";": white space, then an extension name
        ExtName,      ///< in an extension name
        ExtValStart,  ///< after "=": white space, then a token or a quoted text
        ExtToken,     ///< in a token value
        ExtQuoted,    ///< in a quoted value
        ExtEscape,    ///< after a backslash in a quoted value
        SizeLf,       ///< after the CR that ends a size line
        Data,
        DataCr,
        DataLf,
        TrailerStart,  ///< at the start of a trailer line
        TrailerName,
        TrailerValue,
        TrailerLf,  ///< after the CR that ends a trailer field line
        EndLf,      ///< after the CR of the empty line that ends the body
        Done,
        Error
    };
    State state_ = State::Size;
    bool afterName_ = false;    ///< LineSpace: an extension name came last ("=" may follow)
    bool spaceLast_ = false;    ///< LineSpace: white space came last (CR may not follow)
    bool firstTrailer_ = true;  ///< no trailer field line yet (nothing to continue)
    uint8_t digits_ = 0;
    uint16_t lineLen_ = 0;     ///< bytes of the current size line
    uint16_t trailerLen_ = 0;  ///< bytes of the trailer so far
    uint64_t size_ = 0;
};

}  // namespace server
