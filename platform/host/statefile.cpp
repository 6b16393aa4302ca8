/*
 * Reads, writes and maps the fixed-size images that outlive a run, and creates the directories
 * they lie in. A whole-file write goes through write_file_atomic, which fills a neighbouring
 * temporary file and renames it over the target. Both image classes run check_state_file first, so
 * a file of the wrong size throws before it is read or mapped. An empty path keeps an image in
 * memory.
 */
#include "platform/host/statefile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/config.h"

namespace vb {

// Creates each prefix in turn: "a/b" makes "a", then "a/b". The empty prefix before a leading
// slash is skipped, and a directory that already exists counts as success.
bool make_dirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (i < path.size()) cur += path[i];
  }
  return true;
}

std::string state_path(const std::string& name) { return host_config().state_dir + "/" + name; }

bool write_file_atomic(const std::string& path, const void* data, size_t size, bool durable) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    // A signal may interrupt the write before any byte went out, so it is tried again; a short
    // write just advances done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += size_t(n);
  }
  bool ok = !durable || ::fsync(fd) == 0;
  // close stands first in the condition so that it runs even after a failed fsync; its own error
  // also keeps the old file in place.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

void check_state_file(const std::string& path, size_t size) {
  struct stat st {};
  // A missing file passes, since the callers then start a new image.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || size_t(st.st_size) == size) return;
  throw StateFileError{path + " has " + std::to_string(st.st_size) + " bytes, a state image of " +
                       std::to_string(size) + " bytes is expected; the file is left as it is"};
}

StateImage::StateImage(std::string path, size_t size, uint8_t erased) : path_(std::move(path)), data_(size, erased) {
  if (path_.empty()) return;
  check_state_file(path_, size);
  if (auto old = read_file(path_))
    data_ = std::move(*old);
  else
    created_ = true;
}

bool StateImage::save() const {
  if (path_.empty()) return true;
  return write_file_atomic(path_, data_.data(), data_.size());
}

MappedImage::MappedImage(std::string path, size_t size, uint8_t erased) : path_(std::move(path)), size_(size) {
  if (path_.empty()) {
    memory_.assign(size, erased);
    data_ = memory_.data();
    return;
  }
  // The size must match before mapping, because touching pages past the end of a shorter file
  // raises SIGBUS.
  check_state_file(path_, size);
  if (::access(path_.c_str(), F_OK) != 0) {
    std::vector<uint8_t> blank(size, erased);
    if (!write_file_atomic(path_, blank.data(), size))
      throw StateFileError{"cannot create " + path_ + ": " + std::strerror(errno)};
  }
  if (!map_file()) throw StateFileError{"cannot map " + path_ + ": " + std::strerror(errno)};
}

MappedImage::~MappedImage() {
  if (!path_.empty() && data_) ::munmap(data_, size_);
}

// Maps the file at path_, over the current mapping when there is one.
bool MappedImage::map_file() {
  int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // MAP_FIXED replaces the old mapping at the same address, so pointers and spans from bytes()
  // stay valid. The first call has no address yet and lets the kernel choose.
  int flags = MAP_SHARED | (data_ ? MAP_FIXED : 0);
  void* p = ::mmap(data_, size_, PROT_READ | PROT_WRITE, flags, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<uint8_t*>(p);
  return true;
}

void MappedImage::fill(size_t offset, size_t count, uint8_t value) {
  if (path_.empty()) {
    std::memset(data_ + offset, value, count);
    return;
  }
  // The change is made in a copy, so the file holds either the old image or the new one.
  std::vector<uint8_t> next(data_, data_ + size_);
  std::memset(next.data() + offset, value, count);
  if (!write_file_atomic(path_, next.data(), size_)) {
    std::memset(data_ + offset, value, count);  // in place: whole unless the process dies meanwhile
    return;
  }
  // After the rename the old mapping still belongs to the replaced file. Going on with it would
  // lose later stores, hence the abort.
  if (!map_file()) {
    std::fprintf(stderr, "cannot map %s again: %s\n", path_.c_str(), std::strerror(errno));
    std::abort();
  }
}

void MappedImage::sync() {
  if (!path_.empty()) ::msync(data_, size_, MS_SYNC);
}

}  // namespace vb
