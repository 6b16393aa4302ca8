// Files of the board's state directory. A chip image is a fixed-size file:
// either saved whole and atomically (temporary file, fsync, rename), so a
// crash never leaves a torn image, or mapped shared, so every store is in the
// file the moment it is made. An image file of another size than its chip's
// is refused (StateFileError) and left as it is; a missing one is new.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vb {

// `durable` adds an fsync before the rename (chip images; a display text
// needs only the atomic rename).
bool write_file_atomic(const std::string& path, const void* data, size_t size, bool durable = true);
std::optional<std::vector<uint8_t>> read_file(const std::string& path);
bool make_dirs(const std::string& path);
std::string state_path(const std::string& name);  // <state dir>/<name>

// A state image that cannot be used; the message names the file and the size
// it must have.
struct StateFileError {
  std::string message;
};

// Throws StateFileError when `path` exists with another size than `size`.
void check_state_file(const std::string& path, size_t size);

// A fixed-size chip image kept in a state file and saved whole; erased (fill
// byte) when new.
class StateImage {
 public:
  StateImage(std::string path, size_t size, uint8_t erased = 0xFF);
  std::vector<uint8_t>& bytes() { return data_; }
  bool save() const;  // no-op with an empty path (in-memory image)
  // The state file did not exist (always false for an in-memory image).
  bool created() const { return created_; }

 private:
  std::string path_;
  std::vector<uint8_t> data_;
  bool created_ = false;
};

// A fixed-size chip image mapped from its state file (MAP_SHARED): a store
// into bytes() is in the file at once, and the end of the process cannot lose
// it. Aligned stores of one byte are whole by nature; fill() replaces a range
// whole (a new file renamed over the old one and mapped at the same address).
// A new file is written erased before it is mapped.
class MappedImage {
 public:
  MappedImage(std::string path, size_t size, uint8_t erased = 0xFF);
  ~MappedImage();
  MappedImage(const MappedImage&) = delete;
  MappedImage& operator=(const MappedImage&) = delete;

  std::span<uint8_t> bytes() { return {data_, size_}; }
  void fill(size_t offset, size_t count, uint8_t value);
  // Writes the mapped pages to the disk (host crash); a no-op in memory.
  void sync();

 private:
  bool map_file();
  std::string path_;
  size_t size_;
  std::vector<uint8_t> memory_;  // the image without a path
  uint8_t* data_ = nullptr;
};

}  // namespace vb
