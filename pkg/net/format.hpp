// Numbers as log lines write them.
#pragma once

#include <cstdint>
#include <string>

namespace ferngate::net {

// "1,203": a count with thousands separated by commas.
std::string withCommas(uint64_t n);

}  // namespace ferngate::net
