// Logging-file loader: TOML tables to spdlog sinks and loggers. Main thread,
// once. Outside input: the logging file; every name, type, level and size in
// it is checked before any sink is made (a file sink opens its file) or
// anything is registered.
#include "quibio/gateway/logging_config.h"

#include <syslog.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <cpptoml.h>
#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/spdlog.h>

#include "quibio/gateway/toml_file.h"

namespace quibio::gateway {
namespace {

using Table = std::shared_ptr<cpptoml::table>;

// One-shot reader. The Read methods fill patterns_, sinks_ and sink_order_ from the file or hand
// back specs, and Apply alone turns them into spdlog objects. A failure while reading therefore
// leaves spdlog as it was.
class Loader {
 public:
  explicit Loader(const std::filesystem::path& file) : file_(file) {}

  // Patterns and sinks are read before loggers because ReadLoggers looks up the names a logger
  // refers to in patterns_ and sinks_.
  void Apply() {
    auto root = ReadTomlFile(file_);
    ReadPatterns(root);
    ReadSinks(root);
    auto specs = ReadLoggers(root);
    auto global_pattern = root->get_as<std::string>("global_pattern");

    // The pool settings are read and checked only when some logger is async. Otherwise the
    // zero-filled PoolSize stands in and is not handed to spdlog.
    bool async = false;
    for (const auto& spec : specs) async = async || spec.async;
    const PoolSize pool = async ? ThreadPoolSize(root) : PoolSize{};

    // Everything is checked; from here on the file only takes effect. Sinks
    // are made only now: making a file sink opens (and may empty) its file.
    std::map<std::string, spdlog::sink_ptr> sinks;
    // Follows the order of declaration, since the map would go by name. A sink that no logger
    // names is still made, so its file is opened too, and it is released when Apply returns. If a
    // make throws here, no logger has been registered yet.
    for (const auto& name : sink_order_) {
      const SinkSpec& sink = sinks_.at(name);
      auto made = sink.make();
      if (sink.level) made->set_level(*sink.level);
      sinks.emplace(name, std::move(made));
    }
    // Has to come before the async loggers below, which take the pool from spdlog::thread_pool().
    if (async) spdlog::init_thread_pool(pool.queue_size, pool.threads);
    // Set before the loggers are registered: spdlog keeps this pattern and initialize_logger gives
    // it to each new logger.
    if (global_pattern) spdlog::set_pattern(*global_pattern);
    for (const auto& spec : specs) {
      std::shared_ptr<spdlog::logger> logger;
      std::vector<spdlog::sink_ptr> logger_sinks;
      for (const auto& sink_name : spec.sinks) logger_sinks.push_back(sinks.at(sink_name));
      if (spec.async) {
        // The block policy makes a caller wait when the queue is full, so lines are not dropped.
        // The price is that a slow sink can hold up the threads that log.
        logger = std::make_shared<spdlog::async_logger>(spec.name, logger_sinks.begin(), logger_sinks.end(),
                                                        spdlog::thread_pool(),
                                                        spdlog::async_overflow_policy::block);
      } else {
        logger = std::make_shared<spdlog::logger>(spec.name, logger_sinks.begin(), logger_sinks.end());
      }
      // spdlog refuses to register a name that is already taken, so a logger registered earlier
      // under this name is removed first. Dropping an unknown name does nothing.
      spdlog::drop(spec.name);
      spdlog::initialize_logger(logger);
      // The logger's own pattern and level come after initialize_logger, which applies spdlog's
      // global ones and would overwrite them if it ran later.
      if (spec.pattern) logger->set_pattern(*spec.pattern);
      if (spec.level) logger->set_level(*spec.level);
    }
  }

 private:
  // Being noreturn, it lets callers go on after a failed check as if the value were present, as
  // RequiredString does when it dereferences right after the test.
  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error(fmt::format("{}: {}", file_.string(), what));
  }

  // A missing key and a value of another type both give an empty result and so the same message.
  // An empty string is accepted.
  std::string RequiredString(const Table& table, const char* table_name, const char* key) const {
    auto value = table->get_as<std::string>(key);
    if (!value) Fail(fmt::format("a [[{}]] entry has no string '{}'", table_name, key));
    return *value;
  }

  // Matches the exact lower-case spelling; "warn" and "warning", like "err" and "error", give the
  // same level. `owner` only serves the message.
  spdlog::level::level_enum Level(const std::string& text, const std::string& owner) const {
    static const std::map<std::string, spdlog::level::level_enum> levels = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},       {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn},      {"err", spdlog::level::err},
        {"error", spdlog::level::err},   {"critical", spdlog::level::critical}, {"off", spdlog::level::off}};
    auto found = levels.find(text);
    if (found == levels.end()) Fail(fmt::format("{} has an unknown level '{}'", owner, text));
    return found->second;
  }

  void ReadPatterns(const Table& root) {
    auto entries = root->get_table_array("pattern");
    if (!entries) return;
    for (const auto& entry : *entries) {
      // A name declared twice keeps the later value, unlike sinks and loggers, where a repeated
      // name is an error.
      patterns_[RequiredString(entry, "pattern", "name")] = RequiredString(entry, "pattern", "value");
    }
  }

  // Bytes, or a number with a K, M or G suffix (steps of 1024).
  std::size_t MaxSize(const Table& entry, const std::string& owner) const {
    // An integer is taken as bytes and only has to be positive. A quoted value is not an integer,
    // so it falls through to the text form below.
    if (auto bytes = entry->get_as<std::int64_t>("max_size")) {
      if (*bytes <= 0) Fail(fmt::format("{} needs a positive max_size", owner));
      return static_cast<std::size_t>(*bytes);
    }
    auto text = entry->get_as<std::string>("max_size");
    if (!text) Fail(fmt::format("{} needs a max_size", owner));
    std::size_t used = 0;
    unsigned long long number = 0;
    try {
      // `used` receives the count of characters parsed: "10M" gives number 10 and used 2, which
      // leaves "M" as the suffix. A minus sign is accepted and wraps, so "-1" becomes a huge
      // number that the limit below refuses.
      number = std::stoull(*text, &used);
    } catch (const std::exception&) {
      Fail(fmt::format("{} has an invalid max_size '{}'", owner, *text));
    }
    const std::string suffix = text->substr(used);
    unsigned long long multiplier = 1;
    if (suffix == "K")
      multiplier = 1ull << 10;
    else if (suffix == "M")
      multiplier = 1ull << 20;
    else if (suffix == "G")
      multiplier = 1ull << 30;
    else if (!suffix.empty())
      Fail(fmt::format("{} has an invalid max_size '{}'", owner, *text));
    // Dividing the limit of 2^40 bytes instead of multiplying the number keeps the product from
    // overflowing. With "G" the limit is 1024, so "1024G" passes and "2000G" fails; "10M" gives
    // 10485760.
    if (number == 0 || number > (1ull << 40) / multiplier) {
      Fail(fmt::format("{} has an invalid max_size '{}'", owner, *text));
    }
    return static_cast<std::size_t>(number * multiplier);
  }

  // An integer key that must fit an int; the TOML reader's own range error
  // would name no key.
  std::optional<int> IntValue(const Table& entry, const std::string& key, const std::string& owner) const {
    auto number = entry->get_as<std::int64_t>(key);
    // Empty for a missing key and also for a value that is not an integer, which lets Facility go
    // on to try the same key as a name.
    if (!number) return std::nullopt;
    if (*number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max()) {
      Fail(fmt::format("{} has {} out of range ({})", owner, key, *number));
    }
    return static_cast<int>(*number);
  }

  int Facility(const Table& entry, const std::string& owner) const {
    // A number is passed on as written, checked only to fit an int; the table below limits names
    // alone. With neither a number nor a string the facility is LOG_USER.
    if (auto number = IntValue(entry, "syslog_facility", owner)) return *number;
    auto name = entry->get_as<std::string>("syslog_facility");
    if (!name) return LOG_USER;
    static const std::map<std::string, int> facilities = {
        {"LOG_USER", LOG_USER},     {"LOG_DAEMON", LOG_DAEMON}, {"LOG_LOCAL0", LOG_LOCAL0},
        {"LOG_LOCAL1", LOG_LOCAL1}, {"LOG_LOCAL2", LOG_LOCAL2}, {"LOG_LOCAL3", LOG_LOCAL3},
        {"LOG_LOCAL4", LOG_LOCAL4}, {"LOG_LOCAL5", LOG_LOCAL5}, {"LOG_LOCAL6", LOG_LOCAL6},
        {"LOG_LOCAL7", LOG_LOCAL7}};
    auto found = facilities.find(*name);
    if (found == facilities.end()) {
      Fail(fmt::format("{} has an unknown syslog_facility '{}'", owner, *name));
    }
    return found->second;
  }

  // Makes a sink when called, with the arguments read now.
  using SinkMaker = std::function<spdlog::sink_ptr()>;

  // Both sink classes must accept the same arguments, as `mt` picks between them only when the
  // maker is called. The arguments are taken and captured by value, so the maker does not depend
  // on the caller's temporaries.
  template <typename MtSink, typename StSink, typename... Args>
  static SinkMaker Make(bool mt, Args... args) {
    return [mt, args...]() -> spdlog::sink_ptr {
      if (mt) return std::make_shared<MtSink>(args...);
      return std::make_shared<StSink>(args...);
    };
  }

  // Checks a [[sink]] entry and returns how to make its sink.
  SinkMaker MakeSink(const Table& entry, const std::string& name) const {
    namespace sinks = spdlog::sinks;
    const std::string owner = fmt::format("sink '{}'", name);
    const std::string type = RequiredString(entry, "sink", "type");
    const bool mt = type.ends_with("_mt");
    if (!mt && !type.ends_with("_st")) {
      Fail(fmt::format("{} has an unknown type '{}'", owner, type));
    }
    // The ending was checked above, so the text has at least three characters and the subtraction
    // cannot wrap: "basic_file_sink_mt" becomes "basic_file_sink".
    const std::string kind = type.substr(0, type.size() - 3);
    auto file = [&](const char* key) { return RequiredString(entry, "sink", key); };

    if (kind == "stdout_sink") return Make<sinks::stdout_sink_mt, sinks::stdout_sink_st>(mt);
    if (kind == "stderr_sink") return Make<sinks::stderr_sink_mt, sinks::stderr_sink_st>(mt);
    if (kind == "color_stdout_sink") {
      return Make<sinks::stdout_color_sink_mt, sinks::stdout_color_sink_st>(mt);
    }
    if (kind == "color_stderr_sink") {
      return Make<sinks::stderr_color_sink_mt, sinks::stderr_color_sink_st>(mt);
    }
    if (kind == "null_sink") return Make<sinks::null_sink_mt, sinks::null_sink_st>(mt);
    if (kind == "basic_file_sink") {
      // The arguments are read from the entry now, so a missing filename fails during checking.
      // The file is opened, and emptied if `truncate` is set, only when Apply calls the maker.
      return Make<sinks::basic_file_sink_mt, sinks::basic_file_sink_st>(
          mt, file("filename"), entry->get_as<bool>("truncate").value_or(false));
    }
    if (kind == "rotating_file_sink") {
      auto max_files = entry->get_as<std::int64_t>("max_files");
      if (!max_files || *max_files < 0 || *max_files > 200000) {
        Fail(fmt::format("{} needs a max_files between 0 and 200000", owner));
      }
      return Make<sinks::rotating_file_sink_mt, sinks::rotating_file_sink_st>(
          mt, file("base_filename"), MaxSize(entry, owner), static_cast<std::size_t>(*max_files));
    }
    if (kind == "daily_file_sink") {
      auto hour = entry->get_as<std::int64_t>("rotation_hour");
      auto minute = entry->get_as<std::int64_t>("rotation_minute");
      // Neither key has a default: leaving one out is an error just as an out-of-range value is.
      if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) {
        Fail(fmt::format("{} needs rotation_hour 0..23 and rotation_minute 0..59", owner));
      }
      return Make<sinks::daily_file_sink_mt, sinks::daily_file_sink_st>(
          mt, file("base_filename"), static_cast<int>(*hour), static_cast<int>(*minute));
    }
    if (kind == "syslog_sink") {
      // The final false turns formatting off in the sink, so syslog receives the bare message and
      // patterns do not affect it.
      return Make<sinks::syslog_sink_mt, sinks::syslog_sink_st>(
          mt, entry->get_as<std::string>("ident").value_or(""),
          IntValue(entry, "syslog_option", owner).value_or(0), Facility(entry, owner), false);
    }
    Fail(fmt::format("{} has an unknown type '{}'", owner, type));
  }

  void ReadSinks(const Table& root) {
    auto entries = root->get_table_array("sink");
    if (!entries) return;
    for (const auto& entry : *entries) {
      const std::string name = RequiredString(entry, "sink", "name");
      // Without this check the map would keep one entry while sink_order_ held the name twice, and
      // Apply would make the sink twice.
      if (sinks_.count(name)) Fail(fmt::format("sink '{}' is declared twice", name));
      SinkSpec sink{MakeSink(entry, name), std::nullopt};
      if (auto level = entry->get_as<std::string>("level")) {
        sink.level = Level(*level, fmt::format("sink '{}'", name));
      }
      sinks_[name] = std::move(sink);
      sink_order_.push_back(name);
    }
  }

  // ReadSinks can use this type ahead of its definition because member function bodies see the
  // whole class. A type in a method's signature, such as LoggerSpec or PoolSize, has to be
  // declared before that method.
  struct SinkSpec {
    SinkMaker make;
    std::optional<spdlog::level::level_enum> level;
  };

  struct LoggerSpec {
    std::string name;
    std::vector<std::string> sinks;  // declared sink names
    std::optional<std::string> pattern;
    std::optional<spdlog::level::level_enum> level;
    bool async = false;
  };

  // Relies on patterns_ and sinks_ being filled already. The specs keep the file's order, in which
  // Apply registers the loggers.
  std::vector<LoggerSpec> ReadLoggers(const Table& root) const {
    std::vector<LoggerSpec> specs;
    auto entries = root->get_table_array("logger");
    if (!entries) return specs;
    for (const auto& entry : *entries) {
      LoggerSpec spec;
      spec.name = RequiredString(entry, "logger", "name");
      const std::string owner = fmt::format("logger '{}'", spec.name);
      for (const auto& other : specs) {
        // A second entry would otherwise replace the first unnoticed, because Apply drops a
        // registered logger of the same name.
        if (other.name == spec.name) Fail(fmt::format("{} is declared twice", owner));
      }
      // The result is empty both when the key is absent and when it is not an array of strings;
      // the contains() branch tells them apart. A logger without the key is valid and has no
      // sinks.
      if (auto names = entry->get_array_of<std::string>("sinks")) {
        for (const auto& sink_name : *names) {
          auto found = sinks_.find(sink_name);
          if (found == sinks_.end()) {
            Fail(fmt::format("{} names an undeclared sink '{}'", owner, sink_name));
          }
          spec.sinks.push_back(sink_name);
        }
      } else if (entry->contains("sinks")) {
        Fail(fmt::format("{} needs 'sinks' as an array of sink names", owner));
      }
      const std::string type = entry->get_as<std::string>("type").value_or("sync");
      if (type != "sync" && type != "async") {
        Fail(fmt::format("{} has an unknown type '{}'", owner, type));
      }
      spec.async = type == "async";
      if (auto pattern_name = entry->get_as<std::string>("pattern")) {
        auto found = patterns_.find(*pattern_name);
        if (found == patterns_.end()) {
          Fail(fmt::format("{} names an undeclared pattern '{}'", owner, *pattern_name));
        }
        // Stores the pattern's text, not its name, so Apply needs no further lookup.
        spec.pattern = found->second;
      }
      if (auto level = entry->get_as<std::string>("level")) spec.level = Level(*level, owner);
      specs.push_back(std::move(spec));
    }
    return specs;
  }

  struct PoolSize {
    std::size_t queue_size = 0;
    std::size_t threads = 0;
  };

  // The size of spdlog's one thread pool, which async loggers share.
  PoolSize ThreadPoolSize(const Table& root) const {
    auto pool = root->get_table("global_thread_pool");
    std::int64_t queue_size = 8192;
    std::int64_t threads = 1;
    if (pool) {
      // Each key falls back on its own: a table with only num_threads = 4 gives a queue of 8192
      // and 4 threads.
      queue_size = pool->get_as<std::int64_t>("queue_size").value_or(queue_size);
      threads = pool->get_as<std::int64_t>("num_threads").value_or(threads);
    }
    if (queue_size <= 0 || queue_size > (1 << 24) || threads <= 0 || threads > 1000) {
      Fail("[global_thread_pool] needs queue_size 1..16777216 and num_threads 1..1000");
    }
    return {static_cast<std::size_t>(queue_size), static_cast<std::size_t>(threads)};
  }

  std::filesystem::path file_;
  std::map<std::string, std::string> patterns_;
  std::map<std::string, SinkSpec> sinks_;
  std::vector<std::string> sink_order_;  // as declared; sinks are made in this order
};

}  // namespace

// The Loader is gone once this returns; the registered loggers share ownership of their sinks and
// keep them alive.
void LoadLoggingConfig(const std::filesystem::path& file) { Loader{file}.Apply(); }

}  // namespace quibio::gateway
