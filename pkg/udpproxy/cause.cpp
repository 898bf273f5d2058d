#include "udpproxy/cause.hpp"

#include <cerrno>

namespace ferngate::udpproxy {

Cause causeOf(const net::Error& error) {
  switch (error.code) {
    case EMFILE:
    case ENFILE:
      return Cause::Descriptors;
    case EAGAIN:  // connect(): no local port left
    case EADDRNOTAVAIL:
      return Cause::Ports;
    case ENOMEM:
    case ENOBUFS:
    case ENOSPC:  // epoll_ctl(): fs.epoll.max_user_watches
      return Cause::Memory;
    case EADDRINUSE:  // bind() of a transparent socket: no other dial binds
    case EAFNOSUPPORT:
      return Cause::ClientAddress;
    default:
      return Cause::Other;
  }
}

const char* causeName(Cause cause) {
  switch (cause) {
    case Cause::Descriptors:
      return "descriptors";
    case Cause::Ports:
      return "ports";
    case Cause::Memory:
      return "memory";
    case Cause::ClientAddress:
      return "client_address";
    case Cause::Other:
      break;
  }
  return "other";
}

}  // namespace ferngate::udpproxy
