// How many CPUs this process may use: what the relay sizes its shards by.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ferngate::net {

// The CPUs the process may run on (its affinity mask), fewer where a cgroup
// CPU quota allows less time than that (a quota of 1.5 CPUs counts as 2),
// and never fewer than one. Read at each call.
size_t usableCpus();

// The CPUs a cgroup quota allows, rounded up, from the text of a cgroup v2
// "cpu.max" file ("150000 100000"; "max 100000" for none), or v1's quota
// and period joined by a space; nothing when it sets no limit or is not
// such a text.
std::optional<size_t> quotaCpus(std::string_view cpuMax);

}  // namespace ferngate::net
