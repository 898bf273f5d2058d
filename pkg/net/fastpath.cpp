/*
 * Loads, attaches and removes a tc ingress program through libbpf, and lets a relay steer it
 * through the program's maps. attachFastPath pins the maps in a folder; detachFastPath reads the
 * fg_attached pin there to learn which interfaces to leave. The relay opens those pins or adopts
 * descriptors, enters a session with add(), reports its own progress with released() and
 * answered(), and reads the program's times and counts back. Every address goes through wire(), so
 * that keys and config match byte for byte. Without FERNGATE_HAVE_FASTPATH the same functions are
 * stubs that carry nothing.
 */
#include "net/fastpath.hpp"

#include <net/if.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

extern "C" {
#include "net/fastpath_maps.h"
}

#if FERNGATE_HAVE_FASTPATH
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "fastpath_object.inc"
#endif

namespace ferngate::net {

namespace {

// `err` is a positive errno; 0 leaves the system's message out. libbpf returns negative codes, so
// callers negate those first.
Error failure(const std::string& what, int err = 0) {
  return Error{"fast path: " + what + (err != 0 ? ": " + errnoMessage(err) : std::string()), err};
}

}  // namespace

std::string fastPathFolder(const std::string& root, const UdpAddr& listen) {
  // A BPF file system takes no dots in names: "ferngate-127_0_0_1_53".
  std::string name = listen.toString();
  for (char& c : name) {
    // The cast matters: isalnum is undefined for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return root + "/ferngate-" + name;
}

#if FERNGATE_HAVE_FASTPATH

namespace {

// Each name must exist in the loaded object, or attaching fails. Detaching unlinks just these, so
// a pin missing from the list would keep rmdir from succeeding. fg_attached has no slot in
// FastPathMaps: attaching and detaching alone use it.
constexpr const char* kMaps[] = {"fg_config",   "fg_forward",  "fg_reverse", "fg_release",
                                 "fg_answered", "fg_counters", "fg_lease",   "fg_attached"};

std::string pin(const std::string& folder, const char* map) {
  return folder + "/" + map;
}

// The address as the program keys it: IPv4 (also where the system
// reports it IPv4-mapped) or IPv6, with its port.
fg_addr wire(const UdpAddr& addr) {
  // Zeroed first, because the maps and servesFor() compare all the bytes: a stray one in `pad` or
  // behind an IPv4 address would make equal addresses differ.
  fg_addr a{};
  // Without a host the family stays 0, which the config reads as every local address and add()
  // refuses.
  if (!addr.hasHost()) {
    a.port = htons(addr.port());
    return a;
  }
  const sockaddr* sa = addr.sockaddrPtr();
  if (sa->sa_family == AF_INET) {
    a.family = 4;
    std::memcpy(a.ip, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      a.family = 4;
      std::memcpy(a.ip, v6.s6_addr + 12, 4);
    } else {
      a.family = 6;
      std::memcpy(a.ip, v6.s6_addr, 16);
    }
  }
  a.port = htons(addr.port());
  return a;
}

// The filter's place on each hook: ours alone.
constexpr uint32_t kHandle = 0x4647;
constexpr uint32_t kPriority = 0x4647;
constexpr long kBpfFsMagic = 0xcafe4a11;

// A path that does not exist counts as no BPF file system, as statfs fails on it.
bool isBpfFs(const std::string& path) {
  struct statfs st {};
  return ::statfs(path.c_str(), &st) == 0 && st.f_type == kBpfFsMagic;
}

// libbpf's own messages are left out: the errors it returns say enough.
int quiet(enum libbpf_print_level, const char*, va_list) {
  return 0;
}

// Closing the object drops this process's hold only: pinned maps and an attached program live on
// in the kernel.
struct ObjectCloser {
  void operator()(bpf_object* o) const { bpf_object__close(o); }
};

}  // namespace

bool fastPathBuilt() {
  return true;
}

// The order is load and pin, write the config, hand over the pins, attach last: the program sees
// no packet before its config is there. From mkdir on, each failure goes through `undo`.
Result<void> attachFastPath(const std::string& root, const std::string& folder,
                            const std::vector<std::string>& interfaces, const UdpAddr& listen,
                            const UdpAddr& target, std::optional<std::pair<uid_t, gid_t>> owner) {
  libbpf_set_print(quiet);
  if (interfaces.empty()) return std::unexpected(failure("no interface named"));
  // An interface's index here is its key in fg_attached, and detachFastPath walks just
  // FG_MAX_INTERFACES keys.
  if (interfaces.size() > FG_MAX_INTERFACES) return std::unexpected(failure("too many interfaces"));
  std::error_code ec;
  // The error is not looked at: where the folder could not be made, the mount below fails and
  // reports it.
  std::filesystem::create_directories(root, ec);
  if (!isBpfFs(root) && ::mount("bpf", root.c_str(), "bpf", 0, "mode=0755") != 0) {
    return std::unexpected(failure("mount bpf " + root, errno));
  }
  // An earlier folder must be gone, or mkdir would fail with EEXIST and old pins would meet the
  // new maps.
  if (auto gone = detachFastPath(folder); !gone) return gone;
  if (::mkdir(folder.c_str(), 0755) != 0) return std::unexpected(failure("mkdir " + folder, errno));
  // The Error is built before the call, so the cleanup cannot change the errno it reports. The
  // cleanup's own result is dropped in favour of the first failure.
  auto undo = [&](Error e) -> Result<void> {
    (void)detachFastPath(folder);
    return std::unexpected(std::move(e));
  };
  std::unique_ptr<bpf_object, ObjectCloser> object(
      bpf_object__open_mem(kFastPathObject, sizeof kFastPathObject, nullptr));
  if (!object) return undo(failure("open the program", errno));
  // Pin paths have to be set before the load, since it is bpf_object__load that creates the maps
  // and pins them.
  for (const char* name : kMaps) {
    bpf_map* map = bpf_object__find_map_by_name(object.get(), name);
    if (map == nullptr || bpf_map__set_pin_path(map, pin(folder, name).c_str()) != 0) {
      return undo(failure(std::string("map ") + name));
    }
  }
  if (int rc = bpf_object__load(object.get()); rc != 0) return undo(failure("load", -rc));
  // An unspecified listening address is written with family 0 and its port. servesFor() builds its
  // copy the same way; change both together.
  const fg_config config{wire(listen.isUnspecified() ? UdpAddr::anyHost(listen.port()) : listen),
                         wire(target)};
  const uint32_t zero = 0;
  if (bpf_map__update_elem(bpf_object__find_map_by_name(object.get(), "fg_config"), &zero,
                           sizeof zero, &config, sizeof config, BPF_ANY) != 0) {
    return undo(failure("config", errno));
  }
  if (owner) {
    for (const char* name : kMaps) {
      if (::chown(pin(folder, name).c_str(), owner->first, owner->second) != 0 ||
          ::chmod(pin(folder, name).c_str(), 0600) != 0) {
        return undo(failure("chown " + pin(folder, name), errno));
      }
    }
  }
  bpf_program* program = bpf_object__find_program_by_name(object.get(), "fg_ingress");
  bpf_map* attached = bpf_object__find_map_by_name(object.get(), "fg_attached");
  for (uint32_t i = 0; i < interfaces.size(); ++i) {
    const unsigned ifindex = ::if_nametoindex(interfaces[i].c_str());
    if (ifindex == 0) return undo(failure("interface " + interfaces[i], errno));
    bpf_tc_hook hook{};
    hook.sz = sizeof hook;
    hook.ifindex = static_cast<int>(ifindex);
    hook.attach_point = BPF_TC_INGRESS;
    const int made = bpf_tc_hook_create(&hook);
    // -EEXIST means a clsact qdisc is there already, which serves as well; the record then says 0
    // for made_qdisc.
    if (made != 0 && made != -EEXIST) return undo(failure("clsact on " + interfaces[i], -made));
    // Recorded first, so that a failure below still takes it all down.
    const fg_attached record{ifindex, made == 0 ? 1u : 0u};
    if (bpf_map__update_elem(attached, &i, sizeof i, &record, sizeof record, BPF_ANY) != 0) {
      return undo(failure("record", errno));
    }
    bpf_tc_opts opts{};
    opts.sz = sizeof opts;
    opts.prog_fd = bpf_program__fd(program);
    opts.handle = kHandle;
    opts.priority = kPriority;
    // A filter already at this handle and priority is replaced instead of failing the attachment.
    opts.flags = BPF_TC_F_REPLACE;
    if (int rc = bpf_tc_attach(&hook, &opts); rc != 0) {
      return undo(failure("attach to " + interfaces[i], -rc));
    }
  }
  return {};
}

Result<void> detachFastPath(const std::string& folder) {
  libbpf_set_print(quiet);
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return {};
  // Where this pin cannot be opened, as after a failure before the load, the loop is skipped and
  // the folder is still cleared.
  UniqueFd attached(bpf_obj_get(pin(folder, "fg_attached").c_str()));
  for (uint32_t i = 0; attached && i < FG_MAX_INTERFACES; ++i) {
    fg_attached record{};
    // After attaching to two interfaces only keys 0 and 1 hold an ifindex; the others are passed
    // over. One interface's failure does not stop the rest.
    if (bpf_map_lookup_elem(attached.get(), &i, &record) != 0 || record.ifindex == 0) continue;
    bpf_tc_hook hook{};
    hook.sz = sizeof hook;
    hook.ifindex = static_cast<int>(record.ifindex);
    hook.attach_point = BPF_TC_INGRESS;
    // bpf_tc_detach takes the filter's handle and priority only; it refuses options with prog_fd
    // or flags set.
    bpf_tc_opts opts{};
    opts.sz = sizeof opts;
    opts.handle = kHandle;
    opts.priority = kPriority;
    (void)bpf_tc_detach(&hook, &opts);  // gone already with its interface
    // The clsact qdisc stays, empty, even where it was made here: adding or
    // deleting a qdisc drops what the interface has in flight at that
    // moment (a datagram of every client, at a restart), so it is added
    // once and kept.
  }
  // Failures are ignored here, as a pin may never have been made; one that stays shows up as
  // rmdir's error.
  for (const char* name : kMaps) ::unlink(pin(folder, name).c_str());
  if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(failure("rmdir " + folder, errno));
  }
  return {};
}

namespace {

// Every key of `map`, read before any is deleted.
template <class Key>
std::vector<Key> keysOf(int map) {
  std::vector<Key> keys;
  Key key{}, next{};
  // A null key asks for the first one. With keys A, B, C the calls give A, B after A, C after B,
  // then fail after C and end the loop. Deleting on the way would lose the place: a hash map asked
  // for the key after a missing one starts over.
  for (const Key* at = nullptr; bpf_map_get_next_key(map, at, &next) == 0; at = &key) {
    keys.push_back(next);
    key = next;
  }
  return keys;
}

// `Key` must be the map's own key type, since the kernel copies as many bytes as the map's key
// size.
template <class Key>
void deleteAll(int map) {
  for (const Key& key : keysOf<Key>(map)) bpf_map_delete_elem(map, &key);
}

}  // namespace

// The pointers lead into this very object, so they must not be used after it has been moved from.
std::array<std::pair<const char*, UniqueFd*>, 7> FastPathMaps::slots() {
  return {{{"fg_config", &config},
           {"fg_forward", &forward},
           {"fg_reverse", &reverse},
           {"fg_release", &release},
           {"fg_answered", &answers},
           {"fg_counters", &counters},
           {"fg_lease", &lease}}};
}

Result<FastPathMaps> FastPathMaps::open(const std::string& folder) {
  libbpf_set_print(quiet);
  FastPathMaps maps;
  for (const auto& [name, fd] : maps.slots()) {
    fd->reset(bpf_obj_get(pin(folder, name).c_str()));
    // The descriptors opened so far close with `maps` on this return.
    if (!*fd) return std::unexpected(failure("open " + pin(folder, name), errno));
  }
  return maps;
}

Result<FastPathMaps> FastPathMaps::adopt(std::vector<UniqueFd> fds) {
  FastPathMaps maps;
  const auto slots = maps.slots();
  for (auto& fd : fds) {
    bpf_map_info info{};
    uint32_t size = sizeof info;
    // A descriptor that gives no map information is skipped, and closes with `fds`.
    if (bpf_obj_get_info_by_fd(fd.get(), &info, &size) != 0) continue;
    for (const auto& [name, slot] : slots) {
      // The kernel keeps at most 15 characters of a map's name; the longest here have 11, so the
      // comparison sees them whole.
      if (std::string_view(name) == info.name) *slot = std::move(fd);
    }
  }
  for (const auto& [name, slot] : slots) {
    if (!*slot) {
      return std::unexpected(
          failure("the maps handed over are not the program's: no " + std::string(name)));
    }
  }
  return maps;
}

bool FastPathMaps::servesFor(const UdpAddr& listen, const UdpAddr& target) const {
  const uint32_t zero = 0;
  fg_config now{};
  if (bpf_map_lookup_elem(config.get(), &zero, &now) != 0) return false;
  const fg_config want{wire(listen.isUnspecified() ? UdpAddr::anyHost(listen.port()) : listen),
                       wire(target)};
  // A bytewise comparison works because wire() zeroes what it does not fill and fg_addr has no
  // hidden padding: 1 + 1 + 2 + 16 = 20 bytes.
  return std::memcmp(&now, &want, sizeof now) == 0;
}

// The config, the counters and the lease are left as they are.
void FastPathMaps::clear() const {
  // The forward entries first: a client without one takes the sockets.
  deleteAll<fg_client>(forward.get());
  deleteAll<fg_client>(release.get());
  deleteAll<fg_addr>(reverse.get());
  deleteAll<fg_addr>(answers.get());
}

void FastPathMaps::renew(int64_t until) const {
  const uint32_t zero = 0;
  // A negative time would turn into a huge unsigned one, -1 into 2^64 - 1, and so a lease without
  // end; it becomes 0, no lease.
  const uint64_t value = static_cast<uint64_t>(std::max<int64_t>(until, 0));
  bpf_map_update_elem(lease.get(), &zero, &value, BPF_ANY);
}

FastPathMaps::Added FastPathMaps::add(const UdpAddr& client, const UdpAddr& local,
                                      const UdpAddr& session, uint32_t ifindex) const {
  const fg_client key{wire(client), wire(local)};
  const fg_addr sessionKey = wire(session);
  // All three must share one family, and not 0. A mapped IPv4 client counts as IPv4 by now.
  if (key.client.family == 0 || key.client.family != key.local.family ||
      key.client.family != sessionKey.family) {
    return Added::NotCarried;
  }
  // remove() took the client's release with its entries (both written on
  // the shard's thread); an earlier session's answers' thread can still
  // have written one for the port after that, which must not match.
  bpf_map_delete_elem(answers.get(), &sessionKey);
  fg_reverse back{};
  back.to = key;
  // Only the interface is known yet. The Ethernet addresses stay zero, so the kernel's neighbour
  // table decides until the program has learnt them.
  back.client.ifindex = ifindex;
  back.passed_stamp = FG_NO_STAMP;
  // Answers are carried at once, unlike the client's datagrams, whose forward entry below starts
  // held.
  back.state = FG_ACTIVE;
  if (bpf_map_update_elem(reverse.get(), &sessionKey, &back, BPF_ANY) != 0) {
    return errno == E2BIG || errno == ENOMEM ? Added::Full : Added::NotCarried;
  }
  const fg_forward on{sessionKey, 0, 0, 0, FG_NO_STAMP, FG_HELD, 0};
  if (bpf_map_update_elem(forward.get(), &key, &on, BPF_ANY) != 0) {
    // Kept before the delete, which may overwrite errno. The reverse entry goes too, so that no
    // half session stays behind.
    const int err = errno;
    bpf_map_delete_elem(reverse.get(), &sessionKey);
    return err == E2BIG || err == ENOMEM ? Added::Full : Added::NotCarried;
  }
  return Added::Carried;
}

// The stamp has to equal the entry's passed_stamp, not just reach it. If datagrams stamped 100 and
// 200 were left to the socket, 100 changes nothing and 200 lets the entry turn active.
void FastPathMaps::released(const UdpAddr& client, const UdpAddr& local, int64_t stamp) const {
  const fg_client key{wire(client), wire(local)};
  const uint64_t value = static_cast<uint64_t>(stamp);
  bpf_map_update_elem(release.get(), &key, &value, BPF_ANY);
}

// The counterpart of released() for the target's answers, keyed by the session's address alone.
void FastPathMaps::answered(const UdpAddr& session, int64_t stamp) const {
  const fg_addr key = wire(session);
  const uint64_t value = static_cast<uint64_t>(stamp);
  bpf_map_update_elem(answers.get(), &key, &value, BPF_ANY);
}

// Deleting a key that is not there does no harm, so entries already gone need no check.
void FastPathMaps::remove(const UdpAddr& client, const UdpAddr& local,
                          const UdpAddr& session) const {
  const fg_client key{wire(client), wire(local)};
  const fg_addr sessionKey = wire(session);
  bpf_map_delete_elem(forward.get(), &key);
  bpf_map_delete_elem(release.get(), &key);
  bpf_map_delete_elem(reverse.get(), &sessionKey);
  bpf_map_delete_elem(answers.get(), &sessionKey);
}

// A missing entry leaves its direction at 0. The two lookups are separate, so the directions may
// be from slightly different moments.
FastPathMaps::Seen FastPathMaps::seen(const UdpAddr& client, const UdpAddr& local,
                                      const UdpAddr& session) const {
  Seen s;
  const fg_client key{wire(client), wire(local)};
  const fg_addr sessionKey = wire(session);
  if (fg_forward f{}; bpf_map_lookup_elem(forward.get(), &key, &f) == 0) {
    s.upAt = static_cast<int64_t>(f.last_ns);
    s.up = f.packets;
  }
  if (fg_reverse r{}; bpf_map_lookup_elem(reverse.get(), &sessionKey, &r) == 0) {
    s.downAt = static_cast<int64_t>(r.last_ns);
    s.down = r.packets;
  }
  return s;
}

FastPathMaps::Totals FastPathMaps::totals() const {
  const int cpus = std::max(libbpf_num_possible_cpus(), 1);
  // A lookup in a per-CPU map writes one value for each possible CPU, not just those online; a
  // smaller buffer would be overrun. With 4 CPUs that is 4 times 80 bytes.
  std::vector<fg_counts> values(static_cast<size_t>(cpus));
  uint64_t sums[FG_COUNTERS] = {};
  const uint32_t zero = 0;
  if (bpf_map_lookup_elem(counters.get(), &zero, values.data()) == 0) {
    for (const fg_counts& v : values) {
      for (uint32_t k = 0; k < FG_COUNTERS; ++k) sums[k] += v.n[k];
    }
  }
  // Positional: the order must follow the fields of Totals, not that of the FG_ counters' enum,
  // should either change.
  return {sums[FG_UP_PACKETS],     sums[FG_UP_BYTES],      sums[FG_DOWN_PACKETS],
          sums[FG_DOWN_BYTES],     sums[FG_PASSED_LONG],   sums[FG_PASSED_HELD],
          sums[FG_PASSED_UNUSUAL], sums[FG_PASSED_LAPSED], sums[FG_PASSED_MALFORMED],
          sums[FG_PASSED_ANSWERS]};
}

#else

bool fastPathBuilt() {
  return false;
}

namespace {
Error notBuilt() {
  return failure("this build has none: it was built without clang and libbpf");
}
}  // namespace

Result<void> attachFastPath(const std::string&, const std::string&, const std::vector<std::string>&,
                            const UdpAddr&, const UdpAddr&,
                            std::optional<std::pair<uid_t, gid_t>>) {
  return std::unexpected(notBuilt());
}
// Succeeds, as this build attaches nothing, so a caller can detach without asking fastPathBuilt()
// first.
Result<void> detachFastPath(const std::string&) {
  return {};
}
Result<FastPathMaps> FastPathMaps::open(const std::string&) {
  return std::unexpected(notBuilt());
}
Result<FastPathMaps> FastPathMaps::adopt(std::vector<UniqueFd>) {
  return std::unexpected(notBuilt());
}
bool FastPathMaps::servesFor(const UdpAddr&, const UdpAddr&) const {
  return false;
}
void FastPathMaps::clear() const {}
void FastPathMaps::renew(int64_t) const {}
FastPathMaps::Added FastPathMaps::add(const UdpAddr&, const UdpAddr&, const UdpAddr&,
                                      uint32_t) const {
  // The answer for a session the maps cannot take, so that a caller needs no case of its own for
  // this build.
  return Added::NotCarried;
}
void FastPathMaps::released(const UdpAddr&, const UdpAddr&, int64_t) const {}
void FastPathMaps::answered(const UdpAddr&, int64_t) const {}
void FastPathMaps::remove(const UdpAddr&, const UdpAddr&, const UdpAddr&) const {}
FastPathMaps::Seen FastPathMaps::seen(const UdpAddr&, const UdpAddr&, const UdpAddr&) const {
  return {};
}
FastPathMaps::Totals FastPathMaps::totals() const {
  return {};
}

#endif

}  // namespace ferngate::net
