#pragma once
// System error texts: a fixed table by Linux error number, all in lower case.

#include <string>

namespace server {

/// The text for error `number`, or "errno N" for a number without one (41, 58, 0, above 132).
std::string errnoText(int number);

}  // namespace server
