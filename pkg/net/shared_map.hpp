// Memory of a file of its own (memfd), mapped shared: what a process stores
// there outlives it for as long as someone holds the descriptor, a crash
// included, since every store lands in the file's pages at once.
#pragma once

#include <cstddef>
#include <span>

#include "net/error.hpp"
#include "net/fd.hpp"

namespace ferngate::net {

class SharedMap {
 public:
  // A new file of `bytes` zero bytes, named `name` (as /proc shows it),
  // mapped. "memfd_create: ...", "ftruncate: ..." or "mmap: ..." on failure.
  [[nodiscard]] static Result<SharedMap> create(const char* name, size_t bytes);
  // Maps a file that an earlier process made: fails with "fstat: ..." or
  // "mmap: ...", or "the file is N bytes, not M" where its size is not
  // `bytes`.
  [[nodiscard]] static Result<SharedMap> adopt(UniqueFd fd, size_t bytes);
  // The same at whatever size the file has, if any.
  [[nodiscard]] static Result<SharedMap> adopt(UniqueFd fd);

  SharedMap(SharedMap&& other) noexcept;
  SharedMap& operator=(SharedMap&& other) noexcept;
  SharedMap(const SharedMap&) = delete;
  SharedMap& operator=(const SharedMap&) = delete;
  ~SharedMap();

  std::span<std::byte> bytes() const { return {base, length}; }
  int fd() const { return file.get(); }

 private:
  SharedMap(UniqueFd file, std::byte* base, size_t length)
      : file(std::move(file)), base(base), length(length) {}
  void unmap();

  UniqueFd file;
  std::byte* base = nullptr;
  size_t length = 0;
};

}  // namespace ferngate::net
