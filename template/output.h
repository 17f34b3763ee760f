#pragma once
// The one thing rendering needs from the world: a sink that accepts bytes.

#include <string_view>

#include "template/status.h"

namespace tmpl {

/// An output stream for rendering. write() either accepts all the bytes or reports an error;
/// once it has failed, every later write fails too. The bytes need only live for the call.
class Output {
public:
    virtual ~Output() = default;
    virtual Status write(std::string_view bytes) = 0;
};

}  // namespace tmpl
