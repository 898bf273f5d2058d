// What a descriptor is registered with a Poller for.
#pragma once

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
  virtual bool onReadable() = 0;
};

}  // namespace ferngate::net
