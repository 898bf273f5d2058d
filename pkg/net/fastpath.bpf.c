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
 * FG_MAX_PAYLOAD. The relay fills the maps (fastpath_maps.h). */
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
  __uint(max_entries, FG_COUNTERS);
  __type(key, __u32);
  __type(value, __u64);
} fg_counters SEC(".maps");

/* The interfaces the program is attached to, for the step that detaches
 * it: never read here. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, FG_MAX_INTERFACES);
  __type(key, __u32);
  __type(value, struct fg_attached);
} fg_attached SEC(".maps");

#define LOOPBACK_IFINDEX 1

static __always_inline void count(__u32 which, __u64 n) {
  __u64* c = bpf_map_lookup_elem(&fg_counters, &which);
  if (c) *c += n;
}

static __always_inline int same(const __u8* a, const __u8* b, int n) {
  for (int i = 0; i < n; i++) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}

/* Where a rewritten datagram goes: out of the interface that the other
 * side's datagrams arrive on, with the next hop's neighbour resolved there
 * (bpf_redirect_neigh looks the route up itself); for this host's own
 * addresses, loopback, entered again through its ingress where the
 * datagram came in elsewhere (its source is an address of this host now,
 * which no other interface accepts). */
static __always_inline int send_on(struct __sk_buff* skb, __u32 ifindex) {
  if (ifindex == LOOPBACK_IFINDEX) {
    if (skb->ifindex == LOOPBACK_IFINDEX) return TC_ACT_OK;
    return bpf_redirect(LOOPBACK_IFINDEX, BPF_F_INGRESS);
  }
  return bpf_redirect_neigh(ifindex, 0, 0, 0);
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
  __u32 oldAddrs[8] = {}, newAddrs[8] = {};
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
  const __s64 ports = bpf_csum_diff(&oldPorts, 4, &newPorts, 4, 0);
  if (addrs < 0 || ports < 0) return -1;
  if (!v6 &&
      bpf_l3_csum_replace(skb, l3 + offsetof(struct iphdr, check), 0, (__u64)addrs, 0) < 0)
    return -1;
  if (bpf_l4_csum_replace(skb, csumAt, 0, (__u64)addrs, BPF_F_PSEUDO_HDR | mangled) < 0 ||
      bpf_l4_csum_replace(skb, csumAt, 0, (__u64)ports, mangled) < 0)
    return -1;
  if (bpf_skb_store_bytes(skb, addrsAt, newAddrs, 2 * alen, 0) < 0 ||
      bpf_skb_store_bytes(skb, udpAt, &newPorts, 4, 0) < 0)
    return -1;
  return 0;
}

static __always_inline int carry(struct __sk_buff* skb, int v6) {
  void* data = (void*)(long)skb->data;
  void* end = (void*)(long)skb->data_end;
  const __u32 l3 = sizeof(struct ethhdr);
  __u8 saddr[16] = {}, daddr[16] = {};
  struct udphdr* udp;
  __u32 alen;
  if (v6) {
    struct ipv6hdr* ip6 = data + l3;
    if ((void*)(ip6 + 1) > end || ip6->nexthdr != IPPROTO_UDP) return TC_ACT_UNSPEC;
    __builtin_memcpy(saddr, &ip6->saddr, 16);
    __builtin_memcpy(daddr, &ip6->daddr, 16);
    udp = (void*)(ip6 + 1);
    alen = 16;
  } else {
    struct iphdr* ip = data + l3;
    if ((void*)(ip + 1) > end || ip->protocol != IPPROTO_UDP || ip->ihl != 5 ||
        (ip->frag_off & bpf_htons(0x3fff)) != 0)
      return TC_ACT_UNSPEC;
    __builtin_memcpy(saddr, &ip->saddr, 4);
    __builtin_memcpy(daddr, &ip->daddr, 4);
    udp = (void*)(ip + 1);
    alen = 4;
  }
  if ((void*)(udp + 1) > end || skb->gso_segs > 1) return TC_ACT_UNSPEC;
  const __u32 zero = 0;
  const struct fg_config* cfg = bpf_map_lookup_elem(&fg_config, &zero);
  if (!cfg) return TC_ACT_UNSPEC;
  const __u8 family = v6 ? 6 : 4;
  const __be16 sport = udp->source, dport = udp->dest;
  const __u64 payload = bpf_ntohs(udp->len) - sizeof(struct udphdr);

  if (dport == cfg->listen.port &&
      (cfg->listen.family == 0 || (cfg->listen.family == family && same(cfg->listen.ip, daddr, alen)))) {
    struct fg_client key = {};
    key.client.family = family;
    key.client.port = sport;
    __builtin_memcpy(key.client.ip, saddr, 16);
    key.local.family = family;
    key.local.port = dport;
    __builtin_memcpy(key.local.ip, daddr, 16);
    struct fg_forward* f = bpf_map_lookup_elem(&fg_forward, &key);
    if (!f) return TC_ACT_UNSPEC;
    if (payload > FG_MAX_PAYLOAD) {
      /* To the socket, and the client's next ones after it, until the
       * relay has relayed it. */
      f->state = FG_HELD;
      count(FG_PASSED_LONG, 1);
      return TC_ACT_UNSPEC;
    }
    if (f->state != FG_ACTIVE) {
      count(FG_PASSED_HELD, 1);
      return TC_ACT_UNSPEC;
    }
    if (cfg->target.family != family) return TC_ACT_UNSPEC;
    struct fg_addr src = f->session;
    struct fg_reverse* r = bpf_map_lookup_elem(&fg_reverse, &src);
    if (!r) return TC_ACT_UNSPEC;
    if (r->client_ifindex != skb->ifindex) r->client_ifindex = skb->ifindex;
    const __u32 out = r->target_ifindex;
    if (out == 0) {
      /* No answer yet tells where the target is: to the socket, and the
       * ones after it too, until the relay has sent it up. */
      f->state = FG_HELD;
      count(FG_PASSED_HELD, 1);
      return TC_ACT_UNSPEC;
    }
    f->last_ns = bpf_ktime_get_ns();
    __sync_fetch_and_add(&f->packets, 1);
    __sync_fetch_and_add(&f->bytes, payload);
    if (rewrite(skb, v6, l3, &src, &cfg->target, saddr, daddr, sport, dport) < 0)
      return TC_ACT_SHOT;
    count(FG_UP_PACKETS, 1);
    count(FG_UP_BYTES, payload);
    return send_on(skb, out);
  }

  if (cfg->target.family == family && sport == cfg->target.port &&
      same(cfg->target.ip, saddr, alen)) {
    struct fg_addr key = {};
    key.family = family;
    key.port = dport;
    __builtin_memcpy(key.ip, daddr, 16);
    struct fg_reverse* r = bpf_map_lookup_elem(&fg_reverse, &key);
    if (!r) return TC_ACT_UNSPEC;
    if (r->target_ifindex != skb->ifindex) r->target_ifindex = skb->ifindex;
    const __u32 out = r->client_ifindex;
    if (payload > FG_MAX_PAYLOAD || out == 0) return TC_ACT_UNSPEC;
    struct fg_client to = r->to;
    r->last_ns = bpf_ktime_get_ns();
    __sync_fetch_and_add(&r->packets, 1);
    __sync_fetch_and_add(&r->bytes, payload);
    if (rewrite(skb, v6, l3, &to.local, &to.client, saddr, daddr, sport, dport) < 0)
      return TC_ACT_SHOT;
    count(FG_DOWN_PACKETS, 1);
    count(FG_DOWN_BYTES, payload);
    return send_on(skb, out);
  }
  return TC_ACT_UNSPEC;
}

SEC("tc")
int fg_ingress(struct __sk_buff* skb) {
  if (skb->protocol == bpf_htons(ETH_P_IP)) return carry(skb, 0);
  if (skb->protocol == bpf_htons(ETH_P_IPV6)) return carry(skb, 1);
  return TC_ACT_UNSPEC;
}
