// The guarded TOML reader (see toml_file.h). The nesting scan follows the
// lexical rules cpptoml applies: basic strings with backslash escapes,
// literal strings without, their triple-quoted multi-line forms, and comments
// from '#' to the end of the line. It only has to be as deep as cpptoml
// would go, never exact about what is valid.
#include "quibio/gateway/toml_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace quibio::gateway {
namespace {

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string ReadWhole(const std::filesystem::path& file) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Descriptor d{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (d.fd < 0) throw std::runtime_error(file.string() + " could not be opened for parsing");
  struct stat st {};
  if (::fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::runtime_error(fmt::format("{}: is not a regular file", file.string()));
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(d.fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(file.string() + " could not be opened for parsing");
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

class NestingScan {
 public:
  explicit NestingScan(std::string_view text) : text_(text) {}

  void Run() {
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == '\n') {
        NewLine();
      } else if (c == '#') {
        while (i_ + 1 < text_.size() && text_[i_ + 1] != '\n') ++i_;
      } else if (c == '"' || c == '\'') {
        SkipString(c);
        continue;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        // nothing
      } else if (at_line_start_ && stack_.empty() && c == '[') {
        header_ = true;  // a table header: its dots give the table's depth
        table_depth_ = 1;
        key_context_ = true;
      } else if (header_) {
        if (c == '.') Deeper(table_depth_);
        if (c == ']') key_context_ = false;
      } else if (c == '[' || c == '{') {
        stack_.push_back(Frame{level_, c});
        level_ += key_dots_ + 1;
        key_dots_ = 0;
        key_context_ = (c == '{');
        Check();
      } else if (c == ']' || c == '}') {
        if (!stack_.empty()) {
          level_ = stack_.back().level;
          stack_.pop_back();
        }
        key_dots_ = 0;
        key_context_ = false;
      } else if (c == ',') {
        key_dots_ = 0;
        key_context_ = !stack_.empty() && stack_.back().open == '{';
      } else if (c == '=') {
        key_context_ = false;
      } else if (c == '.' && key_context_) {
        Deeper(key_dots_);
      }
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') at_line_start_ = false;
      ++i_;
    }
  }

 private:
  struct Frame {
    std::size_t level;
    char open;
  };

  void NewLine() {
    ++line_;
    at_line_start_ = true;
    header_ = false;
    if (stack_.empty()) {
      // A new key/value line (or header) at the top of the current table.
      key_dots_ = 0;
      key_context_ = true;
    }
  }

  void Deeper(std::size_t& counter) {
    ++counter;
    Check();
  }

  void Check() const {
    if (table_depth_ + level_ + key_dots_ > TOML_MAX_NESTING) {
      throw std::runtime_error(
          fmt::format("nesting deeper than {} levels at line {}", TOML_MAX_NESTING, line_));
    }
  }

  // i_ is on the opening quote; leaves i_ behind the closing one.
  void SkipString(char quote) {
    at_line_start_ = false;
    const bool multi = text_.substr(i_, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''");
    i_ += multi ? 3 : 1;
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (quote == '"' && c == '\\') {
        if (i_ + 1 < text_.size() && text_[i_ + 1] == '\n') ++line_;
        i_ += 2;
        continue;
      }
      if (c == '\n') {
        if (!multi) return;  // cpptoml refuses the line; the scan goes on
        ++line_;
      }
      if (c == quote) {
        if (!multi) {
          ++i_;
          return;
        }
        if (text_.substr(i_, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''")) {
          i_ += 3;
          return;
        }
      }
      ++i_;
    }
  }

  std::string_view text_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  bool at_line_start_ = true;
  bool header_ = false;
  bool key_context_ = true;
  std::size_t table_depth_ = 0;  // parts of the last table header
  std::size_t level_ = 0;        // depth of the innermost open array or inline table
  std::size_t key_dots_ = 0;     // dots of the key being read
  std::vector<Frame> stack_;
};

}  // namespace

void CheckTomlNesting(std::string_view text) { NestingScan(text).Run(); }

std::shared_ptr<cpptoml::table> ReadTomlFile(const std::filesystem::path& file) {
  const std::string text = ReadWhole(file);
  try {
    CheckTomlNesting(text);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("{}: {}", file.string(), e.what()));
  }
  std::istringstream stream{text};
  cpptoml::parser parser{stream};
  return parser.parse();
}

}  // namespace quibio::gateway
