// Files of the board's state directory: chip images written atomically
// (temporary file, fsync, rename), so a crash never leaves a torn image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vb {

// `durable` adds an fsync before the rename (chip images; a display text
// needs only the atomic rename).
bool write_file_atomic(const std::string& path, const void* data, size_t size, bool durable = true);
std::optional<std::vector<uint8_t>> read_file(const std::string& path);
bool make_dirs(const std::string& path);
std::string state_path(const std::string& name);  // <state dir>/<name>

// A fixed-size chip image kept in a state file; erased (fill byte) when new.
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

}  // namespace vb
