/*
 * Runs the MCP server as newline-delimited JSON-RPC over standard input and output. serve reads fd
 * 0 in chunks, splits the input into lines, refuses over-long ones and passes each line to
 * Server::handle_line. That function refuses too deeply nested or unparsable JSON, hands messages
 * with an id to request and handles cancel notifications. tools/call runs each tool on its own
 * detached thread. The in-flight map, keyed by the dumped id, ties a cancel notification to that
 * call's flag, and worker removes its entry before answering through the shared Output.
 */
#include "mcp.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base64.hpp"
#include "docs.hpp"
#include "session.hpp"
#include "tools/all.hpp"

namespace mcp {

using util::Json;

namespace {

// Resource URIs are this prefix plus a help topic name; resources/read strips it again.
constexpr std::string_view help_prefix = "kestrune://help/";
constexpr const char* default_version = "2025-11-25";
// initialize echoes the client's protocolVersion when it is in this list and answers
// default_version otherwise.
constexpr const char* supported_versions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// Deeper JSON is refused before it is parsed: echoing or copying it later would recurse that deep.
constexpr std::size_t max_json_depth = 512;
// Longer input lines are refused without being held whole.
constexpr std::size_t max_line = 64 * 1024 * 1024;
// After a line longer than this the input buffer is given back.
constexpr std::size_t big_line = 1024 * 1024;

// Counts bracket nesting outside strings, skipping the character after a backslash inside a
// string. Closers never take the depth below zero. It does not validate the JSON: 513 '[' in a row
// already return true, even though the line would not parse.
bool too_deep(std::string_view line) {
  std::size_t depth = 0;
  bool in_string = false, escape = false;
  for (char c : line) {
    if (in_string) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > max_json_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

bool blank(std::string_view line) { return rpc::codec::trim_white_space(line).empty(); }

// Everything a worker thread needs, held by value or shared pointer so that it outlives the reader
// loop. `tool` is an index into `tools`, and `id_text` is the call's key in the in-flight map.
struct Call {
  std::shared_ptr<const std::vector<tools::Tool>> tools;
  std::size_t tool;
  Json arguments;
  Json id;
  std::string id_text;
  std::optional<Json> progress_token;
  std::shared_ptr<session::Session> session;
  std::shared_ptr<Output> output;
  Flag cancelled;
  std::shared_ptr<InFlight> in_flight;
};

// The answer line with the images' Base64 written straight into it: an image
// may be megabytes, and each copy of its text would cost that again. Written
// out member by member in the order the JSON writer sorts them.
std::string image_line(const Json& id, const Json& content, bool is_error, std::vector<tools::Image>& images) {
  // Each item is dumped once, and the reserve counts one comma per item plus the encoded size of
  // every image, so the line need not grow while the Base64 is written.
  std::vector<std::string> items;
  std::size_t size = 0;
  for (const Json& item : content) {
    items.push_back(util::dump(item));
    size += items.back().size() + 1;
  }
  for (const tools::Image& image : images) size += base64::encoded_size(image.bytes.size());
  std::string head = R"({"id":)" + util::dump(id) + R"(,"jsonrpc":"2.0","result":{"content":[)";
  std::string tail = util::format(R"(],"isError":{}}})", is_error ? "true" : "false");
  std::string line;
  line.reserve(head.size() + size + tail.size() + 1);
  line += head;
  // Image items come first after any note, in image order, each dumped as {"data":"","mimeType":...}.
  static constexpr std::string_view data = R"({"data":")";
  std::size_t next_image = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) line += ',';
    // Only image placeholders carry a "data" key; they match images in order. The dumped
    // placeholder starts with {"data":"" because its keys come out sorted and its data is empty.
    // For {"data":"","mimeType":"image/png","type":"image"}, appending from offset 9 adds
    // ","mimeType":"image/png","type":"image"} right after the Base64.
    if (content[i].contains("data") && next_image < images.size()) {
      line += data;
      base64::encode_into(images[next_image].bytes, line);
      // Frees each image's bytes as soon as they are encoded, so the raw bytes and the text are
      // not both held for all images.
      std::string().swap(images[next_image++].bytes);
      line.append(items[i], data.size());
    } else {
      line += items[i];
    }
  }
  line += tail;
  line += '\n';
  return line;
}

// Runs one tool call on its own thread and answers it. The in-flight entry is removed first, so a
// later cancel for this id finds nothing. The content holds any session note first, then either
// the error text or the result: JSON as dumped text, plain text, or image placeholders followed by
// the JSON value.
void worker(Call call) {
  // Aggregate initialization in member order: session, output, progress token, cancel flag,
  // progress 0.
  ctx::Ctx context{call.session, call.output, call.progress_token, call.cancelled, 0};
  util::Result<tools::Out> outcome = tools::run((*call.tools)[call.tool], context, call.arguments);
  {
    std::lock_guard lock(call.in_flight->mutex);
    call.in_flight->calls.erase(call.id_text);
  }
  // A cancelled call gets no answer at all, even if the tool finished.
  if (call.cancelled->load()) return;
  std::optional<std::string> note;
  if (call.session) note = call.session->take_note();

  Json content = Json::array();
  auto text_item = [](std::string text) { return Json{{"text", std::move(text)}, {"type", "text"}}; };
  if (note) content.push_back(text_item("Note: " + *note));
  bool is_error = !outcome.has_value();
  if (is_error) {
    content.push_back(text_item(outcome.error().message));
  } else {
    std::visit(
        [&](auto& out) {
          using T = std::decay_t<decltype(out)>;
          if constexpr (std::is_same_v<T, tools::Out::Json>) {
            content.push_back(text_item(util::dump(out.value)));
          } else if constexpr (std::is_same_v<T, tools::Out::Text>) {
            content.push_back(text_item(std::move(out.text)));
          } else {
            for (const auto& image : out.images)
              content.push_back({{"data", ""}, {"mimeType", image.mime}, {"type", "image"}});
            content.push_back(text_item(util::dump(out.value)));
          }
        },
        outcome->v);
  }
  std::string line;
  // Only a successful image result goes through image_line; errors and other results are dumped as
  // one JSON object.
  if (auto* images = outcome ? std::get_if<tools::Out::Images>(&outcome->v) : nullptr)
    line = image_line(call.id, content, is_error, images->images);
  else
    line = util::dump(Json{{"id", call.id}, {"jsonrpc", "2.0"},
                           {"result", {{"content", std::move(content)}, {"isError", is_error}}}}) + '\n';
  // A longer line would end the client's transport, and with it this server:
  // the agent gets a message it can act on instead.
  if (line.size() - 1 > max_answer_bytes) {
    std::size_t size = line.size() - 1;
    // Releases the oversized line before the short replacement answer is built.
    std::string().swap(line);
    Json small = Json::array();
    if (note) small.push_back(text_item("Note: " + *note));
    small.push_back(text_item(util::format(
        "The result is too large to return ({} bytes; MCP clients read at most 10 MiB in one message). Ask for "
        "less: a smaller region, a filter, or a lower 'max_chars'.",
        size)));
    call.output->result(call.id, Json{{"content", std::move(small)}, {"isError", true}});
    return;
  }
  call.output->send_line(line);
}

}  // namespace

Server::Server(std::shared_ptr<session::Session> session, std::string version, std::shared_ptr<Output> output,
               std::shared_ptr<const std::vector<tools::Tool>> tools)
    : session_(std::move(session)),
      version_(std::move(version)),
      output_(std::move(output)),
      tools_(std::move(tools)),
      in_flight_(std::make_shared<InFlight>()) {}

// Order matters. Blank lines are ignored; the depth check runs before parsing, so deep input is
// never parsed. Parse errors are answered with a null id. Non-object messages, such as batch
// arrays, get no answer. A message with an "id" member, even a null one, is treated as a request.
// A message without an id is handled only if it is a cancel notification.
void Server::handle_line(std::string_view line) {
  if (blank(line)) return;
  Json message;
  if (too_deep(line)) {
    output_->error(nullptr, -32700, "Parse error");
    return;
  }
  message = Json::parse(line, nullptr, false);
  if (message.is_discarded()) {
    output_->error(nullptr, -32700, "Parse error");
    return;
  }
  if (!message.is_object()) return;
  std::string method;
  if (auto m = message.find("method"); m != message.end() && m->is_string()) method = m->get<std::string>();
  Json params = Json::object();
  if (auto p = message.find("params"); p != message.end()) params = *p;
  auto id = message.find("id");
  if (id != message.end()) {
    request(method, params, *id);
    return;
  }
  if (method == "notifications/cancelled") {
    // The key is the dumped requestId, the same form as id_text, so a call with id 5 is cancelled
    // by requestId 5 but not by "5". A missing requestId dumps as null.
    Json request_id = params.is_object() && params.contains("requestId") ? params["requestId"] : Json(nullptr);
    std::string key = util::dump(request_id);
    std::lock_guard lock(in_flight_->mutex);
    // Only sets the flag: the worker and its context stop the call and suppress its answer.
    if (auto it = in_flight_->calls.find(key); it != in_flight_->calls.end()) it->second->store(true);
  }
}

void Server::request(const std::string& method, const Json& params, const Json& id) {
  // Gives null for every key when params is not an object.
  auto param = [&](const char* key) -> const Json* {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
  };
  if (method == "initialize") {
    std::string version = default_version;
    if (const Json* p = param("protocolVersion"); p && p->is_string())
      for (const char* v : supported_versions)
        if (p->get<std::string>() == v) version = v;
    // Advertises tools and resources only; prompts/list and resources/templates/list still answer
    // with empty lists.
    output_->result(id, Json{{"capabilities", {{"resources", Json::object()}, {"tools", Json::object()}}},
                             {"instructions", instructions},
                             {"protocolVersion", version},
                             {"serverInfo", {{"name", "kestrune"}, {"title", "Kestrune"}, {"version", version_}}}});
  } else if (method == "ping") {
    output_->result(id, Json::object());
  } else if (method == "tools/list") {
    Json list = Json::array();
    for (const auto& tool : *tools_)
      list.push_back({{"annotations", {{"readOnlyHint", tool.read_only}}},
                      {"description", tool.description},
                      {"inputSchema", tool.input_schema},
                      {"name", tool.name}});
    output_->result(id, Json{{"tools", std::move(list)}});
  } else if (method == "tools/call") {
    tools_call(params, id);
  } else if (method == "prompts/list") {
    output_->result(id, Json{{"prompts", Json::array()}});
  } else if (method == "resources/list") {
    Json list = Json::array();
    for (const auto& topic : docs::topics())
      list.push_back({{"mimeType", "text/markdown"},
                      {"name", topic.name},
                      {"title", topic.title},
                      {"uri", std::string(help_prefix) + std::string(topic.name)}});
    output_->result(id, Json{{"resources", std::move(list)}});
  } else if (method == "resources/read") {
    std::string uri;
    if (const Json* u = param("uri"); u && u->is_string()) uri = u->get<std::string>();
    std::string topic;
    // A URI without the prefix leaves the topic empty; docs::help then fails, and its message is
    // sent as the error.
    if (uri.size() >= help_prefix.size() && uri.starts_with(help_prefix)) topic = uri.substr(help_prefix.size());
    auto text = docs::help(topic);
    if (!text) {
      output_->error(id, -32002, text.error().message);
      return;
    }
    output_->result(id, Json{{"contents", Json::array({{{"mimeType", "text/markdown"}, {"text", std::move(*text)}, {"uri", uri}}})}});
  } else if (method == "resources/templates/list") {
    output_->result(id, Json{{"resourceTemplates", Json::array()}});
  } else {
    // Also answers messages that have an id but no string method, since method is then empty.
    output_->error(id, -32601, util::format("Method not found: {}", method));
  }
}

// Finds the tool by a linear search for its exact name. A missing or unknown name gets an
// invalid-params error without starting a thread.
void Server::tools_call(const Json& params, const Json& id) {
  std::string name;
  if (params.is_object())
    if (auto n = params.find("name"); n != params.end() && n->is_string()) name = n->get<std::string>();
  std::size_t index = 0;
  while (index < tools_->size() && name != (*tools_)[index].name) ++index;
  if (index == tools_->size()) {
    output_->error(id, -32602, util::format("Unknown tool: {}", name));
    return;
  }
  Call call;
  call.tools = tools_;
  call.tool = index;
  call.id = id;
  call.id_text = util::dump(id);
  call.cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(in_flight_->mutex);
    // Registered before the thread starts, so a cancel that arrives at once already finds the
    // flag.
    in_flight_->calls[call.id_text] = call.cancelled;
  }
  if (params.is_object()) {
    if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object())
      if (auto token = meta->find("progressToken"); token != meta->end()) call.progress_token = *token;
    // Arguments that are not an object are left null and replaced by an empty object below.
    if (auto args = params.find("arguments"); args != params.end() && args->is_object()) call.arguments = *args;
  }
  if (!call.arguments.is_object()) call.arguments = Json::object();
  call.session = session_;
  call.output = output_;
  call.in_flight = in_flight_;
  // The call is moved into the thread only once it has started, so that a
  // failed start can still be answered.
  auto pending = std::make_shared<Call>(std::move(call));
  try {
    // The lambda holds a copy of the shared pointer, so `pending` still owns the call if the
    // thread constructor throws.
    std::thread([pending] { worker(std::move(*pending)); }).detach();
  } catch (const std::system_error&) {
    {
      // The entry is removed so that the map does not keep a call that never ran, and the answer
      // is a tool error the agent can retry, not a protocol error.
      std::lock_guard lock(in_flight_->mutex);
      in_flight_->calls.erase(pending->id_text);
    }
    output_->result(id, Json{{"content", Json::array({{{"text", "Too many tool calls are running; retry when some "
                                                                  "have finished."},
                                                        {"type", "text"}}})},
                             {"isError", true}});
  }
}

void serve(std::shared_ptr<session::Session> session, std::string_view version) {
  auto output = std::make_shared<Output>(1);
  auto tools = std::make_shared<const std::vector<tools::Tool>>(tools::all());
  Server server(std::move(session), std::string(version), output, tools);
  std::string buffer;
  // Reads up to 64 KiB per read call.
  std::vector<char> chunk(64 * 1024);
  // Where the search for the next line feed resumes, so bytes already scanned are not searched
  // again; it is kept relative to the start of the buffer.
  std::size_t scanned = 0;
  // Set while the rest of an over-long line is being thrown away.
  bool skipping = false;
  // Strips a CR before the LF so CRLF input works; blank lines are dropped later by handle_line.
  auto line_done = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    server.handle_line(line);
  };
  for (;;) {
    ssize_t n = ::read(0, chunk.data(), chunk.size());
    // A read interrupted by a signal is retried. End of input (0) and any other error end the
    // loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    // Drops input up to the line feed that ends the over-long line, then sends one parse error for
    // it. A chunk without a line feed is dropped whole.
    if (skipping) {
      std::size_t nl = got.find('\n');
      if (nl == std::string_view::npos) continue;
      skipping = false;
      output->error(nullptr, -32700, "Parse error");
      got.remove_prefix(nl + 1);
    }
    buffer.append(got);
    std::size_t start = 0;
    std::size_t longest = 0;
    for (;;) {
      std::size_t nl = buffer.find('\n', scanned);
      if (nl == std::string::npos) {
        scanned = buffer.size();
        break;
      }
      longest = std::max(longest, nl - start);
      // A complete line can exceed max_line when it arrived whole in this chunk; it is refused
      // without being parsed.
      if (nl - start > max_line)
        output->error(nullptr, -32700, "Parse error");
      else
        line_done(std::string_view(buffer.data() + start, nl - start));
      start = nl + 1;
      scanned = start;
    }
    // Drops the consumed lines and shifts scanned to the new start of the buffer.
    buffer.erase(0, start);
    scanned -= start;
    // An unfinished line already larger than max_line is discarded now, and skipping drops the
    // rest of it as it arrives.
    if (buffer.size() > max_line) {
      // Not held whole: the line can only be refused, and the rest of it is
      // dropped as it arrives.
      skipping = true;
      longest = buffer.size();
      buffer.clear();
      scanned = 0;
    }
    if (longest > big_line) {
      // A string keeps its largest size; one huge line must not pin it for the
      // rest of the session.
      std::string(buffer).swap(buffer);
      ::malloc_trim(0);
    }
  }
  // Input ended inside an over-long line: it is still answered with a parse error.
  if (skipping) {
    output->error(nullptr, -32700, "Parse error");
    return;
  }
  // A last line without a line feed still counts.
  if (!buffer.empty()) line_done(buffer);
}

}  // namespace mcp

namespace mcp {

// Sent to the client as the instructions member of the initialize result.
const std::string_view instructions =
    R"TXT(This server controls the running Kestrune application: with its tools you create libraries, schematics and boards, check them and generate production data. Every change shows live in Kestrune and can be undone by the user or with the `undo` tool. Kestrune switches to the schematic or board being modified unless follow mode is turned off with the `show` tool's "follow" argument.

Connection: the first tool call may wait until the user accepts the connection in Kestrune (once per computer). If Kestrune is not reachable, ask the user to start it and to enable its RPC server in the workspace settings ('Enable RPC Server'); if the request is not yet accepted, ask the user to accept this client in the 'RPC Clients' popup of the status bar. Start with `status`.

Permissions: the user decides what you may do. Some operations wait until the user approves them in Kestrune. After "Access denied", do not retry: tell the user which permission is missing.

Conventions: millimetres, degrees counter-clockwise, Y up. Schematic items lie on the 2.54 mm grid. Parts are addressed by their designators: schematic pins as designator.signal (add the gate letter to the designator to pick one gate's symbol), board pads as designator.pad. Projects, sheets, boards and library editors are chosen by name; by default the one the user looks at, or the only or first one. Copper layers are "top", "bottom" and "inner1" to "innerN". Library elements form a chain: symbol, component, device, and package.

Workflow for a PCB project (details in help topics "workflow-project", "strategy" and "workflow-library"):
1. Find the parts in the libraries (`library_search`, `library_get`, `library_list_remote`, `library_install`) and create missing elements (`symbol_create`, `package_create`, `component_create`, `device_create`).
2. Create or open the project (`project_create`, `project_open`, `project_set`), add parts (`parts_add`, `parts_modify`) and connect them (`schematic_connect`, `net_rename`); check the availability of part numbers (`parts_info`) and verify with `netlist_get`, `parts_list` and `render`.
3. Set up the board (`board_setup`), place the devices (`board_place`), add planes and route (`board_route`, `board_unroute`, `board_items`, `board_status`), running quick checks (`run_checks`) as you go.
4. Run the full checks (`run_checks`), generate the outputs (`output_jobs_run`) and save (`project_save`).
5. Order the board (`board_order`) only when the user asks for it.

These guidelines are defaults: the user's own instructions override them.

When the user works on a library element open in an editor, read it with `get_content`, change it with `edit`, check it with `run_checks` and save it with `library_element_save`.

Generic access: `get_content` reads any schematic, board or library element as S-expressions, and `edit` changes it with placeholders instead of UUIDs (item templates in help topic "sexpr"). Use the dedicated tools first and `rpc_call` only as a last resort (`help` topic "rpc").

Verify your work: read the tool results, `render` the schematic and board, run the electrical and design rule checks with `run_checks`, fix the guideline warnings, and save the project with `project_save`.)TXT";

}  // namespace mcp
