#include "net/shared_map.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace ferngate::net {

namespace {

Error sysError(const char* syscall, int err) {
  return Error::ofCall(syscall, err);
}

Result<std::byte*> mapShared(int fd, size_t bytes) {
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return std::unexpected(sysError("mmap", errno));
  return static_cast<std::byte*>(base);
}

}  // namespace

Result<SharedMap> SharedMap::create(const char* name, size_t bytes) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd) return std::unexpected(sysError("memfd_create", errno));
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) {
    return std::unexpected(sysError("ftruncate", errno));
  }
  auto base = mapShared(fd.get(), bytes);
  if (!base) return std::unexpected(std::move(base.error()));
  return SharedMap(std::move(fd), *base, bytes);
}

Result<SharedMap> SharedMap::adopt(UniqueFd fd, size_t bytes) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sysError("fstat", errno));
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != bytes) {
    return fail("the file is " + std::to_string(st.st_size) + " bytes, not " +
                std::to_string(bytes));
  }
  auto base = mapShared(fd.get(), bytes);
  if (!base) return std::unexpected(std::move(base.error()));
  return SharedMap(std::move(fd), *base, bytes);
}

Result<SharedMap> SharedMap::adopt(UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sysError("fstat", errno));
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return fail("not a file of any size");
  return adopt(std::move(fd), static_cast<size_t>(st.st_size));
}

SharedMap::SharedMap(SharedMap&& other) noexcept
    : file(std::move(other.file)),
      base(std::exchange(other.base, nullptr)),
      length(std::exchange(other.length, 0)) {}

SharedMap& SharedMap::operator=(SharedMap&& other) noexcept {
  if (this != &other) {
    unmap();
    file = std::move(other.file);
    base = std::exchange(other.base, nullptr);
    length = std::exchange(other.length, 0);
  }
  return *this;
}

SharedMap::~SharedMap() {
  unmap();
}

void SharedMap::unmap() {
  if (base != nullptr) ::munmap(base, length);
  base = nullptr;
}

}  // namespace ferngate::net
