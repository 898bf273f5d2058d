/* The kernel half of the fast path: a tc ingress program (clsact,
 * direct-action) that carries the datagrams of established sessions
 * without the relay's sockets. A client's datagram to the listening
 * address whose client has an active forward entry leaves rewritten as the
 * session's own (session address and port -> target); the target's
 * datagram to a session port in the reverse map leaves rewritten as the
 * relay's answer (listening address -> client). Whatever else comes is
 * left as it was, TC_ACT_UNSPEC, to the rest of the hook and to the
 * sockets: other traffic, fragments, IPv4 options, IPv6 extension
 * headers, GSO packets, clients without an entry, datagrams longer than
 * FG_MAX_PAYLOAD, lengths that do not fit the packet, and everything once
 * the relay's lease has run out. A client's datagram left to the socket
 * holds its entry until the relay has sent it up, so that none carried
 * after it overtakes it. The relay fills the maps (fastpath_maps.h). */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/pkt_cls.h>
#include <linux/udp.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "fastpath_maps.h"

char LICENSE[] SEC("license") = "GPL";

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct fg_config);
} fg_config SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, FG_MAX_SESSIONS);
  __type(key, struct fg_client);
  __type(value, struct fg_forward);
} fg_forward SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, FG_MAX_SESSIONS);
  __type(key, struct fg_addr);
  __type(value, struct fg_reverse);
} fg_reverse SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct fg_counts);
} fg_counters SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, FG_MAX_SESSIONS);
  __type(key, struct fg_client);
  __type(value, __u64);
} fg_release SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, FG_MAX_SESSIONS);
  __type(key, struct fg_addr);
  __type(value, __u64);
} fg_answered SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} fg_lease SEC(".maps");

/* The interfaces the program is attached to, for the step that detaches
 * it: never read here. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, FG_MAX_INTERFACES);
  __type(key, __u32);
  __type(value, struct fg_attached);
} fg_attached SEC(".maps");

#define LOOPBACK_IFINDEX 1

static __always_inline struct fg_counts* counts(void) {
  const __u32 zero = 0;
  return bpf_map_lookup_elem(&fg_counters, &zero);
}

static __always_inline void count(__u32 which, __u64 n) {
  struct fg_counts* c = counts();
  if (c) c->n[which] += n;
}

/* A datagram and its payload carried: one lookup for both counts. */
static __always_inline void countCarried(__u32 packets, __u64 bytes) {
  struct fg_counts* c = counts();
  if (!c) return;
  c->n[packets] += 1;
  c->n[packets + 1] += bytes;
}

static __always_inline int same(const __u8* a, const __u8* b, int n) {
  for (int i = 0; i < n; i++) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}

/* Where a rewritten datagram goes, by `hop`: for this host's own
 * addresses, loopback, entered again through its ingress where the
 * datagram came in elsewhere (its source is an address of this host now,
 * which no other interface accepts); else out of the hop's interface, to
 * the neighbour learnt there with a plain redirect, or, before one is
 * learnt, with the route and neighbour looked up (bpf_redirect_neigh). */
static __always_inline int send_on(struct __sk_buff* skb, const struct fg_hop* hop) {
  if (hop->ifindex == LOOPBACK_IFINDEX) {
    if (skb->ifindex == LOOPBACK_IFINDEX) return TC_ACT_OK;
    return bpf_redirect(LOOPBACK_IFINDEX, BPF_F_INGRESS);
  }
  const __u8 none[6] = {};
  if (same(hop->dst, none, 6)) return bpf_redirect_neigh(hop->ifindex, 0, 0, 0);
  if (bpf_skb_store_bytes(skb, 0, hop->dst, 12, 0) < 0) return TC_ACT_SHOT;
  return bpf_redirect(hop->ifindex, 0);
}

/* Learns from a datagram that came in where the other side's datagrams are
 * to leave: its interface, and its Ethernet addresses swapped. Written only
 * when changed, so that a busy session's entry stays in every CPU's cache. */
static __always_inline void learn(struct __sk_buff* skb, struct fg_hop* hop) {
  void* data = (void*)(long)skb->data;
  void* end = (void*)(long)skb->data_end;
  struct ethhdr* eth = data;
  if ((void*)(eth + 1) > end) return;
  if (hop->ifindex != skb->ifindex) hop->ifindex = skb->ifindex;
  if (!same(hop->dst, eth->h_source, 6)) __builtin_memcpy(hop->dst, eth->h_source, 6);
  if (!same(hop->src, eth->h_dest, 6)) __builtin_memcpy(hop->src, eth->h_dest, 6);
}

/* Rewrites the datagram at `l3` (IPv4 or IPv6 header, UDP after it) from
 * (old src, old dst) to (src, dst), fixing the checksums: both addresses
 * are in the UDP pseudo-header, the ports in the UDP header. Each pair
 * lies together in its header, so each is one difference and one store. */
static __always_inline int rewrite(struct __sk_buff* skb, int v6, __u32 l3,
                                   const struct fg_addr* src, const struct fg_addr* dst,
                                   const __u8* oldSrc, const __u8* oldDst, __be16 oldSport,
                                   __be16 oldDport) {
  const __u32 alen = v6 ? 16 : 4;
  const __u32 addrsAt = l3 + (v6 ? offsetof(struct ipv6hdr, saddr) : offsetof(struct iphdr, saddr));
  const __u32 udpAt = l3 + (v6 ? sizeof(struct ipv6hdr) : sizeof(struct iphdr));
  const __u32 csumAt = udpAt + offsetof(struct udphdr, check);
  const __u64 mangled = BPF_F_MARK_MANGLED_0;
  __u32 oldAddrs[8] = {}, newAddrs[9] = {}; /* the new ports after the new addresses */
  __builtin_memcpy(oldAddrs, oldSrc, 16);
  __builtin_memcpy(newAddrs, src->ip, 16);
  if (v6) {
    __builtin_memcpy(oldAddrs + 4, oldDst, 16);
    __builtin_memcpy(newAddrs + 4, dst->ip, 16);
  } else {
    __builtin_memcpy(oldAddrs + 1, oldDst, 4);
    __builtin_memcpy(newAddrs + 1, dst->ip, 4);
  }
  __u32 oldPorts = 0, newPorts = 0;
  __builtin_memcpy(&oldPorts, &oldSport, 2);
  __builtin_memcpy((__u8*)&oldPorts + 2, &oldDport, 2);
  __builtin_memcpy(&newPorts, &src->port, 2);
  __builtin_memcpy((__u8*)&newPorts + 2, &dst->port, 2);
  const __s64 addrs = bpf_csum_diff(oldAddrs, 2 * alen, newAddrs, 2 * alen, 0);
  if (addrs < 0) return -1;
  if (!v6 && bpf_l3_csum_replace(skb, l3 + offsetof(struct iphdr, check), 0, (__u64)addrs, 0) < 0)
    return -1;
  if (bpf_l4_csum_replace(skb, csumAt, 0, (__u64)addrs, BPF_F_PSEUDO_HDR | mangled) < 0 ||
      bpf_l4_csum_replace(skb, csumAt, oldPorts, newPorts, mangled | sizeof newPorts) < 0)
    return -1;
  /* The ports follow the addresses, in either family's header (no options
   * or extension headers come between in what is carried): one store. */
  newAddrs[2 * alen / 4] = newPorts;
  if (bpf_skb_store_bytes(skb, addrsAt, newAddrs, 2 * alen + 4, 0) < 0) return -1;
  return 0;
}

/* What the program reads of a datagram before it decides. */
struct datagram {
  __u8 saddr[16], daddr[16];
  __be16 sport, dport;
  __u64 payload; /* the UDP payload's length, from the UDP header */
  /* Not carried, whatever the maps say: IPv4 options, a first fragment,
   * IPv6 extension headers, a GSO packet, a UDP length other than the IP
   * payload's. The sockets take it (the stack reassembles and trims). */
  int unusual;
  /* Lengths the packet cannot hold: the stack drops it, and so no relay
   * may count it. */
  int malformed;
};

#define NEXT_HOPOPTS 0
#define NEXT_ROUTING 43
#define NEXT_FRAGMENT 44
#define NEXT_DSTOPTS 60

/* Reads the addresses, ports and lengths of the UDP datagram at `l3`, the
 * UDP header wherever the IP header and its options or extension headers
 * put it. 0: not a UDP datagram with a header here (a later fragment, too
 * many extension headers, not all of it in the linear data), left alone. */
static __always_inline int parse(struct __sk_buff* skb, int v6, struct datagram* d) {
  void* data = (void*)(long)skb->data;
  void* end = (void*)(long)skb->data_end;
  const __u32 l3 = sizeof(struct ethhdr);
  const __u32 frame = skb->len > l3 ? skb->len - l3 : 0; /* what the frame holds past L2 */
  __u32 udpAt, ipLen, headers;
  if (v6) {
    struct ipv6hdr* ip6 = data + l3;
    if ((void*)(ip6 + 1) > end) return 0;
    __builtin_memcpy(d->saddr, &ip6->saddr, 16);
    __builtin_memcpy(d->daddr, &ip6->daddr, 16);
    ipLen = sizeof(struct ipv6hdr) + bpf_ntohs(ip6->payload_len);
    __u8 next = ip6->nexthdr;
    __u32 at = l3 + sizeof(struct ipv6hdr);
#pragma unroll
    for (int i = 0; i < 4; i++) {
      if (next != IPPROTO_UDP) {
        __u8* h = data + at;
        if ((void*)(h + 8) > end) return 0;
        if (next == NEXT_FRAGMENT) {
          if ((bpf_ntohs(*(__be16*)(h + 2)) & 0xfff8) != 0) return 0; /* not the first */
          at += 8;
        } else if (next == NEXT_HOPOPTS || next == NEXT_ROUTING || next == NEXT_DSTOPTS) {
          at += ((__u32)h[1] + 1) * 8;
        } else {
          return 0;
        }
        next = h[0];
        at &= 0x1fff;
        d->unusual = 1;
      }
    }
    if (next != IPPROTO_UDP) return 0;
    udpAt = at;
    headers = at - l3;
  } else {
    struct iphdr* ip = data + l3;
    if ((void*)(ip + 1) > end || ip->protocol != IPPROTO_UDP || ip->ihl < 5) return 0;
    const __u16 frag = bpf_ntohs(ip->frag_off);
    if ((frag & 0x1fff) != 0) return 0; /* not the first fragment: no UDP header */
    if (ip->ihl != 5 || (frag & 0x2000) != 0) d->unusual = 1;
    __builtin_memcpy(d->saddr, &ip->saddr, 4);
    __builtin_memcpy(d->daddr, &ip->daddr, 4);
    ipLen = bpf_ntohs(ip->tot_len);
    headers = (__u32)ip->ihl * 4;
    udpAt = l3 + headers;
  }
  struct udphdr* udp = data + udpAt;
  if ((void*)(udp + 1) > end) return 0;
  d->sport = udp->source;
  d->dport = udp->dest;
  const __u32 udpLen = bpf_ntohs(udp->len);
  if (ipLen > frame || ipLen < headers + sizeof(struct udphdr)) {
    d->malformed = 1;
  } else if (!d->unusual) {
    /* Whole: the UDP length must fit the IP payload, and is carried only
     * where it is all of it. */
    if (udpLen < sizeof(struct udphdr) || udpLen > ipLen - headers)
      d->malformed = 1;
    else if (udpLen != ipLen - headers)
      d->unusual = 1;
  }
  if (skb->gso_segs > 1) d->unusual = 1;
  d->payload = udpLen >= sizeof(struct udphdr) ? udpLen - sizeof(struct udphdr) : 0;
  return 1;
}

/* Leaves a client's datagram to the listening socket, and its next ones
 * after it until the relay has sent this one up. */
static __always_inline int pass(struct __sk_buff* skb, struct fg_forward* f, __u32 why) {
  f->state = FG_HELD;
  f->passed_stamp = skb->tstamp != 0 ? skb->tstamp : FG_NO_STAMP;
  count(why, 1);
  return TC_ACT_UNSPEC;
}

/* Leaves a target's answer to the session's socket, and the answers after
 * it until the relay has sent this one to the client. */
static __always_inline int passAnswer(struct __sk_buff* skb, struct fg_reverse* r) {
  r->state = FG_HELD;
  r->passed_stamp = skb->tstamp != 0 ? skb->tstamp : FG_NO_STAMP;
  count(FG_PASSED_ANSWERS, 1);
  return TC_ACT_UNSPEC;
}

static __always_inline int carry(struct __sk_buff* skb, int v6) {
  struct datagram d = {};
  if (!parse(skb, v6, &d)) return TC_ACT_UNSPEC;
  const __u32 l3 = sizeof(struct ethhdr);
  const __u32 zero = 0;
  const struct fg_config* cfg = bpf_map_lookup_elem(&fg_config, &zero);
  if (!cfg) return TC_ACT_UNSPEC;
  const __u8 family = v6 ? 6 : 4;
  const __u32 alen = v6 ? 16 : 4;
  const __u64 now = bpf_ktime_get_ns();
  const __u64* lease = bpf_map_lookup_elem(&fg_lease, &zero);
  const int lapsed = !lease || now > *lease;

  if (d.dport == cfg->listen.port &&
      (cfg->listen.family == 0 ||
       (cfg->listen.family == family && same(cfg->listen.ip, d.daddr, alen)))) {
    struct fg_client key = {};
    key.client.family = family;
    key.client.port = d.sport;
    __builtin_memcpy(key.client.ip, d.saddr, 16);
    key.local.family = family;
    key.local.port = d.dport;
    __builtin_memcpy(key.local.ip, d.daddr, 16);
    struct fg_forward* f = bpf_map_lookup_elem(&fg_forward, &key);
    if (!f) return TC_ACT_UNSPEC;
    if (d.malformed) {
      count(FG_PASSED_MALFORMED, 1);
      return TC_ACT_UNSPEC; /* dropped by the stack: nothing to wait for */
    }
    if (lapsed) return pass(skb, f, FG_PASSED_LAPSED);
    if (d.unusual) return pass(skb, f, FG_PASSED_UNUSUAL);
    if (d.payload > FG_MAX_PAYLOAD) return pass(skb, f, FG_PASSED_LONG);
    if (f->state != FG_ACTIVE) {
      const __u64* released = bpf_map_lookup_elem(&fg_release, &key);
      if (!released || *released != f->passed_stamp) return pass(skb, f, FG_PASSED_HELD);
      f->state = FG_ACTIVE;
    }
    if (cfg->target.family != family) return pass(skb, f, FG_PASSED_HELD);
    struct fg_addr src = f->session;
    struct fg_reverse* r = bpf_map_lookup_elem(&fg_reverse, &src);
    if (!r) return pass(skb, f, FG_PASSED_HELD);
    learn(skb, &r->client);
    const struct fg_hop out = r->target;
    /* No answer yet tells where the target is. */
    if (out.ifindex == 0) return pass(skb, f, FG_PASSED_HELD);
    f->last_ns = now;
    __sync_fetch_and_add(&f->packets, 1);
    __sync_fetch_and_add(&f->bytes, d.payload);
    if (rewrite(skb, v6, l3, &src, &cfg->target, d.saddr, d.daddr, d.sport, d.dport) < 0)
      return TC_ACT_SHOT;
    countCarried(FG_UP_PACKETS, d.payload);
    return send_on(skb, &out);
  }

  if (cfg->target.family == family && d.sport == cfg->target.port &&
      same(cfg->target.ip, d.saddr, alen)) {
    struct fg_addr key = {};
    key.family = family;
    key.port = d.dport;
    __builtin_memcpy(key.ip, d.daddr, 16);
    struct fg_reverse* r = bpf_map_lookup_elem(&fg_reverse, &key);
    if (!r) return TC_ACT_UNSPEC;
    learn(skb, &r->target);
    if (d.malformed) return TC_ACT_UNSPEC; /* dropped by the stack */
    const struct fg_hop out = r->client;
    if (d.unusual || lapsed || d.payload > FG_MAX_PAYLOAD || out.ifindex == 0)
      return passAnswer(skb, r);
    if (r->state != FG_ACTIVE) {
      const __u64* answered = bpf_map_lookup_elem(&fg_answered, &key);
      if (!answered || *answered != r->passed_stamp) return passAnswer(skb, r);
      r->state = FG_ACTIVE;
    }
    struct fg_client to = r->to;
    r->last_ns = now;
    __sync_fetch_and_add(&r->packets, 1);
    __sync_fetch_and_add(&r->bytes, d.payload);
    if (rewrite(skb, v6, l3, &to.local, &to.client, d.saddr, d.daddr, d.sport, d.dport) < 0)
      return TC_ACT_SHOT;
    countCarried(FG_DOWN_PACKETS, d.payload);
    return send_on(skb, &out);
  }
  return TC_ACT_UNSPEC;
}

SEC("tc")
int fg_ingress(struct __sk_buff* skb) {
  if (skb->protocol == bpf_htons(ETH_P_IP)) return carry(skb, 0);
  if (skb->protocol == bpf_htons(ETH_P_IPV6)) return carry(skb, 1);
  return TC_ACT_UNSPEC;
}
