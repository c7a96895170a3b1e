/*
 * Routes the events of the loggers created here through one shared distributing sink to the
 * process output and to live captures. Filtering happens twice: a logger drops events below its
 * own level, then the receiving sink applies its level. A capture lowers the loggers to trace
 * while the output sink keeps its threshold, so capturing does not make the output noisier. The
 * shared State holds the logger table, sink, format and levels, and the functions that read or
 * change it do so under its mutex.
 */
#include "core/log.h"

#include <date/date.h>
#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace zuruver::log {
namespace {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::err:
      return "ERROR";
    case Level::critical:
      return "CRITICAL";
    default:
      return "OFF";
  }
}

// Flooring to microseconds sets the precision that %T prints, giving six fraction digits. The time
// point is in UTC, which is why the literal Z is right.
std::string rfc3339(spdlog::log_clock::time_point t) {
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::microseconds>(t));
}

// Invalid UTF-8 in a message must not abort a log call: replace it.
std::string json_string(std::string_view s) {
  // The -1 turns indentation off, which keeps an event on one line. dump also adds the surrounding
  // quotes and escapes the text.
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class JsonFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string_view payload(msg.payload.data(), msg.payload.size());
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // Target and message have no quotes in the pattern because json_string supplies them.
    // Timestamp and level contain nothing that needs escaping and go in directly.
    fmt::format_to(std::back_inserter(dest),
                   "{{\"timestamp\":\"{}\",\"level\":\"{}\",\"target\":{},\"message\":{}}}\n",
                   rfc3339(msg.time), level_name(msg.level), json_string(target),
                   json_string(payload));
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<JsonFormatter>();
  }
};

class PlainFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string_view payload(msg.payload.data(), msg.payload.size());
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // The level is right-aligned to five characters: INFO gets one leading space, while CRITICAL
    // is longer and is printed in full.
    fmt::format_to(std::back_inserter(dest), "{} {:>5} {}: {}\n", rfc3339(msg.time),
                   level_name(msg.level), target, payload);
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<PlainFormatter>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter(Format format) {
  if (format == Format::Json) return std::make_unique<JsonFormatter>();
  return std::make_unique<PlainFormatter>();
}

// Process-wide logging state. Leaked on purpose so that loggers stay usable during static
// destruction of other objects.
struct State {
  // Guards the members below. Writing an event does not take it; the sinks lock for themselves.
  std::mutex mu;
  // std::less<> lets logger() search by string_view without building a string for a target that
  // already exists.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::sink_ptr output;
  Format format = Format::Plain;
  Level output_level = Level::warn;
  // A count rather than a flag, because several captures may overlap.
  int captures = 0;

  State() {
    output = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    output->set_formatter(make_formatter(format));
    output->set_level(output_level);
    // The distributing sink lets everything through; the threshold sits on the output sink, so a
    // capture beside it still receives lower levels.
    dist->set_level(Level::trace);
    dist->add_sink(output);
  }

  // Loggers filter before any sink sees the event; while a capture is alive they pass
  // everything so the capture sees debug events too.
  Level logger_level() const { return captures > 0 ? Level::trace : output_level; }

  // Must be called with mu held, after a change to captures or output_level. Loggers created later
  // take their level from logger_level() in logger().
  void apply_logger_level() {
    for (auto& [name, lg] : loggers) lg->set_level(logger_level());
  }
};

State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace

spdlog::logger& logger(std::string_view target) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.loggers.find(target);
  if (it == s.loggers.end()) {
    // Loggers hold the distributing sink, not the output sink, so replacing the output needs no
    // change to existing loggers.
    auto lg = std::make_shared<spdlog::logger>(std::string(target), s.dist);
    lg->set_level(s.logger_level());
    // Warnings and worse are flushed at once; lower levels may wait in the sink's buffer.
    lg->flush_on(Level::warn);
    it = s.loggers.emplace(std::string(target), std::move(lg)).first;
  }
  return *it->second;
}

void set_format(Format format) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.format = format;
  // Only the output sink is reformatted; captures store the raw payload and do not depend on the
  // format.
  s.output->set_formatter(make_formatter(format));
}

void set_level(Level level) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.output_level = level;
  // The sink needs the level as well as the loggers: during a capture the loggers pass everything,
  // and this check alone holds the output to the chosen threshold.
  s.output->set_level(level);
  s.apply_logger_level();
}

Level level() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.output_level;
}

void set_output_sink(spdlog::sink_ptr sink) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!sink) sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  // Format and level are set before the sink is attached, so no event reaches it with its default
  // pattern or threshold.
  sink->set_formatter(make_formatter(s.format));
  sink->set_level(s.output_level);
  s.dist->remove_sink(s.output);
  s.output = std::move(sink);
  s.dist->add_sink(s.output);
}

std::string with_field(std::string_view message, std::string_view key, std::string_view value) {
  return fmt::format("{} {}={}", message, key, value);
}

// base_sink takes mutex_ before it calls sink_it_, so records_ is guarded there without a lock of
// its own; locking again would deadlock. snapshot and clear are called from outside and must take
// the mutex themselves.
class CaptureSink::Impl final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> snapshot() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message holds views that are valid only during the call, so both texts are copied.
    records_.push_back(Record{msg.level,
                              std::string(msg.logger_name.data(), msg.logger_name.size()),
                              std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

CaptureSink::CaptureSink() : impl_(std::make_shared<Impl>()) {
  State& s = state();
  std::lock_guard lock(s.mu);
  impl_->set_level(Level::trace);
  s.dist->add_sink(impl_);
  ++s.captures;
  s.apply_logger_level();
}

// Levels return to output_level only when the last capture goes: with two alive the count drops
// from 2 to 1 and the loggers stay at trace.
CaptureSink::~CaptureSink() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.dist->remove_sink(impl_);
  --s.captures;
  s.apply_logger_level();
}

std::vector<Record> CaptureSink::records() const { return impl_->snapshot(); }

std::vector<Record> CaptureSink::records(std::string_view target) const {
  std::vector<Record> out;
  // The snapshot is a private copy, so its records can be moved out without touching the stored
  // ones.
  for (auto& r : impl_->snapshot()) {
    if (r.target == target) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> CaptureSink::messages(std::string_view target, Level level) const {
  std::vector<std::string> out;
  for (auto& r : impl_->snapshot()) {
    if (r.target == target && r.level == level) out.push_back(std::move(r.message));
  }
  return out;
}

bool CaptureSink::contains(std::string_view needle) const {
  auto recs = impl_->snapshot();
  return std::any_of(recs.begin(), recs.end(), [&](const Record& r) {
    // The target is searched too, so a needle that occurs only in a logger's name also matches.
    return r.message.find(needle) != std::string::npos ||
           r.target.find(needle) != std::string::npos;
  });
}

void CaptureSink::clear() { impl_->clear(); }

}  // namespace zuruver::log
