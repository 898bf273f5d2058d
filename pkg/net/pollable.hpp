// What a descriptor is registered with a Poller for.
#pragma once

#include <cstddef>

namespace ferngate::net {

// Called on its reader's thread.
class Pollable {
 public:
  virtual ~Pollable() = default;
  // The descriptor is readable (or shut down). Reads what is there, within a
  // budget of its own so one busy socket cannot starve the others; level
  // triggering reports what is left. Returns false when the registration is
  // over: the reader then removes the descriptor from its epoll set first and
  // drops its hold after, so the descriptor is closed only once no reader
  // can touch it.
  // `reader` is the index of the reader calling, from 0: what the
  // registration counts, it counts in that reader's own block.
  virtual bool onReadable(size_t reader) = 0;
};

}  // namespace ferngate::net
