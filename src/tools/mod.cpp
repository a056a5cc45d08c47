/*
 * Builds the JSON Schema pieces that describe tool arguments, and runs one tool call. `run` first
 * rejects an argument name missing from the schema's properties and any required argument that is
 * absent or null. For a tool not marked read-only, it then waits in a process-wide first-come
 * queue before calling the handler. The `Turn` it gets holds the single busy flag until `run`
 * returns, so the handler runs while later modifying calls wait. An exception from the handler
 * becomes an internal error named after the tool.
 */
#include "tools/mod.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace tools {

using util::Json;

Json s(const char* d) { return {{"type", "string"}, {"description", d}}; }
Json b(const char* d) { return {{"type", "boolean"}, {"description", d}}; }
Json n(const char* d) { return {{"type", "number"}, {"description", d}}; }
Json int_(const char* d) { return {{"type", "integer"}, {"description", d}}; }

Json e(const std::vector<std::string>& allowed, const char* d) {
  return {{"type", "string"}, {"enum", allowed}, {"description", d}};
}

Json a(Json item, const char* d) { return {{"type", "array"}, {"items", std::move(item)}, {"description", d}}; }

// The type list accepts a string or an integer, so a selector can be a name or an index.
Json sel(const char* d) { return {{"type", Json::array({"string", "integer"})}, {"description", d}}; }

Json pt(const char* d) {
  return {{"type", "array"},
          {"items", {{"type", "number"}}},
          {"minItems", 2},
          {"maxItems", 2},
          {"description", util::format("{} ([x, y] in mm)", d)}};
}

Json path(const char* d) {
  // A third number turns the vertex into the start of an arc; two numbers make a straight segment.
  Json vertex = {{"type", "array"}, {"items", {{"type", "number"}}}, {"minItems", 2}, {"maxItems", 3}};
  Json out = {{"type", "array"}, {"items", std::move(vertex)}};
  out["description"] = util::format(
      "{}: vertices [x, y] in mm, or [x, y, angle] for an arc with this angle in degrees "
      "(counter-clockwise positive) to the next vertex",
      d);
  return out;
}

// additionalProperties false makes a schema-checking client refuse unknown names too; a name
// listed twice in `properties` keeps its later schema.
Json obj(Props properties, const std::vector<std::string>& required) {
  Json props = Json::object();
  for (auto& [name, schema] : properties) props[name] = std::move(schema);
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", required}, {"additionalProperties", false}};
}

namespace {

// Modifying calls take turns in the order they arrived: a call that has
// waited longest goes next, so none gives up while later ones run.
class Turn {
 public:
  // Each call draws the next ticket from the shared counter and queues it. It returns held only
  // when nobody is busy and its ticket is at the front. Example: ticket 3 runs while 4 and 5 wait;
  // when 3's Turn is destroyed, 4 finds itself at the front and takes the flag, while 5 keeps
  // waiting.
  template <class Cancelled>
  static Turn wait(std::chrono::steady_clock::time_point deadline, const Cancelled& cancelled) {
    Queue& q = queue();
    std::unique_lock lock(q.mutex);
    uint64_t ticket = q.next++;
    q.waiting.push_back(ticket);
    for (;;) {
      if (!q.busy && q.waiting.front() == ticket) {
        q.waiting.pop_front();
        q.busy = true;
        return Turn(true);
      }
      if (cancelled() || std::chrono::steady_clock::now() >= deadline) {
        // Only this call ever removes its own ticket, so `find` still locates it here, wherever it
        // sits.
        q.waiting.erase(std::find(q.waiting.begin(), q.waiting.end(), ticket));
        // The one behind may be first now.
        q.cond.notify_all();
        return Turn(false);
      }
      // Cancellation sets a flag without notifying: look at it now and then.
      q.cond.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    }
  }
  // The moved-from Turn stops owning the flag, so only one destructor clears `busy`.
  Turn(Turn&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  Turn(const Turn&) = delete;
  // A Turn that gave up never set `busy` and must not clear another call's flag.
  ~Turn() {
    if (!held_) return;
    Queue& q = queue();
    {
      std::lock_guard lock(q.mutex);
      q.busy = false;
    }
    q.cond.notify_all();
  }
  bool held() const { return held_; }
  // Counts only queued tickets; the call that holds the turn has left the queue.
  static std::size_t waiting() {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    return q.waiting.size();
  }

 private:
  explicit Turn(bool held) : held_(held) {}
  struct Queue {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<uint64_t> waiting;
    uint64_t next = 0;
    bool busy = false;
  };
  static Queue& queue() {
    // A function-local static gives one queue for the whole process, built on first use.
    static Queue q;
    return q;
  }
  bool held_;
};

}  // namespace

std::size_t modifying_calls_waiting() { return Turn::waiting(); }

util::Result<Out> run(const Tool& tool, ctx::Ctx& context, const Json& arguments) {
  const Json& schema = tool.input_schema;
  auto props = schema.find("properties");
  // The unknown-name check runs only when the schema lists properties and the arguments are a
  // non-empty object.
  if (props != schema.end() && props->is_object() && arguments.is_object() && !arguments.empty()) {
    // Object keys are held in byte order, so the first unknown name is the smallest.
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
      if (props->contains(it.key())) continue;
      std::string known;
      for (auto p = props->begin(); p != props->end(); ++p) {
        if (!known.empty()) known += ", ";
        known += p.key();
      }
      return util::ToolError(util::format("Unknown argument '{}'. Known arguments: {}", it.key(), known));
    }
  }
  auto required = schema.find("required");
  if (required != schema.end() && required->is_array()) {
    for (const auto& r : *required) {
      std::string name = r.is_string() ? r.get<std::string>() : std::string();
      auto it = arguments.is_object() ? arguments.find(name) : arguments.end();
      // A null value counts as missing, and non-object arguments fail the first required name.
      if (!arguments.is_object() || it == arguments.end() || it->is_null())
        return util::ToolError(util::format("Missing required argument '{}'.", name));
    }
  }
  // Kept in an optional so that the turn is released when `run` returns, after the handler's
  // result is built.
  std::optional<Turn> modifying;
  if (!tool.read_only) {
    auto deadline = std::chrono::steady_clock::now() + modify_wait;
    // A cancelled waiter gives up; its answer is never written.
    auto cancelled = [&] { return context.cancelled && context.cancelled->load(); };
    modifying.emplace(Turn::wait(deadline, cancelled));
    if (!modifying->held()) {
      // The wait does not report why it failed, so cancellation is checked again to choose the
      // message.
      if (cancelled()) return util::ToolError("Cancelled.");
      return util::ToolError(
          "Another modifying tool call is still running (it may be waiting for the user in Kestrune). Retry "
          "when it has finished.");
    }
  }
  context.tool = tool.name;
  try {
    // `context.tool` is set just above so the handler and whatever it calls see which tool is
    // running.
    return tool.handler(context, arguments);
  } catch (...) {
    return util::internal_error(tool.name);
  }
}

}  // namespace tools
