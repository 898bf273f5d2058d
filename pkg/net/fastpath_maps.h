/* What the kernel program that carries established sessions and the relay
 * that fills its maps share: the maps' keys and values, in C, as both the
 * program (clang, -target bpf) and the relay include them. Addresses and
 * ports are in network order, as on the wire. */
#ifndef FERNGATE_FASTPATH_MAPS_H
#define FERNGATE_FASTPATH_MAPS_H

#include <linux/types.h>

/* Longer datagrams go to the sockets, as everything unusual does. */
#define FG_MAX_PAYLOAD 2048
/* Entries each way: as many sessions as a relay can hold. */
#define FG_MAX_SESSIONS 262144

/* An IPv4 or IPv6 address and a UDP port. */
struct fg_addr {
  __u8 family; /* 4 or 6; 0: none (in the config: every local address) */
  __u8 pad;
  __be16 port;
  __u8 ip[16]; /* IPv4 in the first four bytes, the rest zero */
};

/* The one entry of the config map. */
struct fg_config {
  struct fg_addr listen; /* family 0: the port on every local address */
  struct fg_addr target;
};

/* A client, and the address it sent to (the answers leave from it). */
struct fg_client {
  struct fg_addr client;
  struct fg_addr local;
};

/* Forward map: fg_client -> the session that carries its datagrams. The
 * relay writes an entry once, held, and never again: from then on only the
 * program changes it (the relay's word on it is in fg_release). */
struct fg_forward {
  struct fg_addr session; /* the session socket's local address and port */
  __u64 last_ns;          /* bpf_ktime_get_ns() of the last datagram carried */
  __u64 packets;
  __u64 bytes;
  /* The arrival stamp (skb->tstamp, CLOCK_REALTIME ns) of the last of the
   * client's datagrams left to the listening socket; FG_NO_STAMP: none
   * the relay can match (none yet, or one that came unstamped). */
  __u64 passed_stamp;
  __u32 state; /* FG_HELD or FG_ACTIVE */
  __u32 pad;
};
#define FG_NO_STAMP (~0ULL)

/* Release map: fg_client -> __u64, written by the relay alone: the arrival
 * stamp of the last of the client's datagrams it has read from the
 * listening socket and sent up. A held entry turns active when this equals
 * its passed_stamp: every datagram the program left to the socket before
 * the one at hand has gone up, so carrying it overtakes none of them. */

/* Where one side's datagrams leave: out of the interface the other side's
 * arrive on, to the neighbour they came from, from this host's address on
 * that link (the Ethernet addresses they came with, swapped). Learnt by the
 * program from each datagram; dst all zero: not learnt yet (the kernel's
 * neighbour table then says). */
struct fg_hop {
  __u32 ifindex; /* 0: none seen yet */
  __u8 dst[6];   /* the neighbour */
  __u8 src[6];   /* this host's interface */
};

/* Reverse map: a session's local address and port -> its client. The
 * client's datagrams read it on one CPU while the target's answers write it
 * on another: what every answer writes lies a cache line apart from what
 * every client datagram reads. */
struct fg_reverse {
  struct fg_client to;
  struct fg_hop client; /* towards the client: from its datagrams */
  struct fg_hop target; /* towards the target: from its answers */
  /* As fg_forward's, for the answers: the arrival stamp of the last one
   * left to the session's socket, and whether they are carried; the relay
   * writes an entry once, active, and its word on it in fg_answered. */
  __u64 passed_stamp;
  __u32 state;
  __u32 pad;
  __u8 apart[64];
  __u64 last_ns;
  __u64 packets;
  __u64 bytes;
};

enum {
  /* The client's datagrams go to the listening socket, until the relay has
   * sent up the last one the program left there (fg_release); the program
   * holds the entry again whenever it leaves one there. */
  FG_HELD = 0,
  FG_ACTIVE = 1,
};

/* Answered map: a session's local address and port -> __u64, written by
 * the relay alone: the arrival stamp of the last answer it has read from
 * the session's socket and sent to the client. A held reverse entry turns
 * active when this equals its passed_stamp. */

/* Lease map: one __u64, the bpf_ktime_get_ns() (CLOCK_MONOTONIC) time up
 * to which a running relay vouches for the entries; it renews it every
 * tick. Past it, or with none, the program carries nothing: a relay that
 * died without a successor leaves its clients and ports to the sockets,
 * whoever holds them then, within the lease (kFastPathLease, 2 s). */

/* An interface the program is attached to, and whether the clsact qdisc
 * was made for it (it stays either way). */
#define FG_MAX_INTERFACES 64
struct fg_attached {
  __u32 ifindex; /* 0: none */
  __u32 made_qdisc;
};

/* The per-CPU counters, summed by the relay into its own: one entry of all
 * of them, so that a datagram costs one lookup. */
enum {
  FG_UP_PACKETS,
  FG_UP_BYTES,
  FG_DOWN_PACKETS,
  FG_DOWN_BYTES,
  FG_PASSED_LONG,      /* a client's datagram too long, left to the socket */
  FG_PASSED_HELD,      /* a client's datagram while its entry was held */
  FG_PASSED_UNUSUAL,   /* IPv4 options, a fragment, IPv6 extension headers, GSO */
  FG_PASSED_LAPSED,    /* no relay's lease in force */
  FG_PASSED_MALFORMED, /* lengths that do not fit the packet: the stack drops it */
  FG_PASSED_ANSWERS,   /* a target's answer left to the session's socket */
  FG_COUNTERS
};

/* The per-CPU counters' one entry (each count's bytes follow its packets). */
struct fg_counts {
  __u64 n[FG_COUNTERS];
};

#endif
